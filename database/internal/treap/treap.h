// In-memory ordered maps from byte keys to byte values, built as treaps: Immutable
// (persistent: every change returns a new version sharing unchanged nodes, so a
// version is a free snapshot) and Mutable (changed in place), with a range
// iterator over either. Only the block database uses them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace treap {

// The fixed per-entry amount Size counts on top of key and value lengths.
inline constexpr uint64_t nodeFieldsSize = 72;

namespace internal {

struct entry {
    base::Bytes key;
    base::Bytes value;
};

struct treapNode {
    std::shared_ptr<const entry> kv;
    int64_t priority;
    std::shared_ptr<treapNode> left, right;
};
using nodeRef = std::shared_ptr<treapNode>;

int compareKeys(base::ByteSpan a, base::ByteSpan b);

// The path from the root down to a node. The first 128 levels sit inside the
// stack itself so ordinary paths need no allocation.
class parentStack {
  public:
    static constexpr int staticDepth = 128;
    int Len() const { return index_; }
    void Push(treapNode* n);
    treapNode* Pop();
    // The n-th entry from the top (0 is the top), or null.
    treapNode* At(int n) const;
    void Clear() {
        while (index_ > 0) Pop();
    }

  private:
    int index_ = 0;
    std::array<treapNode*, staticDepth> items_{};
    std::vector<treapNode*> overflow_;
};

}  // namespace internal

// The one operation the write cache needs of either treap kind.
class TreapForEacher {
  public:
    virtual ~TreapForEacher() = default;
    // Calls fn with each key and value in ascending key order until fn returns false.
    virtual void ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const = 0;
};

class Mutable;

// An ordered cursor over a range [startKey, limitKey) of a treap; either bound may
// be absent. A bound given as an empty key is still a bound: an empty start admits
// every key, an empty limit none.
class Iterator {
  public:
    bool First();
    bool Last();
    // On an iterator not yet positioned, Next means First and Prev means Last.
    bool Next();
    bool Prev();
    // Moves to the first entry at or after the key; exhausted when that entry lies
    // before the start key. First, Last and Seek discard a pending re-seek.
    bool Seek(base::ByteSpan key);
    // The current key and value; null when not on an entry. They stay valid while
    // the iterator stands on the entry.
    const base::Bytes* Key() const { return node_ ? &node_->kv->key : nullptr; }
    const base::Bytes* Value() const { return node_ ? &node_->kv->value : nullptr; }
    bool Valid() const { return node_ != nullptr; }
    // For an iterator over a Mutable: re-read the treap's root and re-seek from the
    // current key on the next Next or Prev. Must be called after the Mutable
    // changed and before the iterator moves again. Does nothing for an Immutable.
    void ForceReseek();

  private:
    friend class Immutable;
    friend class Mutable;
    Iterator(const Mutable* t, internal::nodeRef root, std::optional<base::Bytes> start,
             std::optional<base::Bytes> limit)
        : t_(t), root_(std::move(root)), startKey_(std::move(start)), limitKey_(std::move(limit)) {}

    bool limitIterator();
    bool seek(base::ByteSpan key, bool exactMatch, bool greater);

    const Mutable* t_;
    internal::nodeRef root_;
    internal::nodeRef node_;
    internal::parentStack parents_;
    bool isNew_ = true;
    std::optional<base::Bytes> seekKey_;
    std::optional<base::Bytes> startKey_;
    std::optional<base::Bytes> limitKey_;
};

// A persistent treap: Put and Delete return a new version and never change this
// one. Versions may be read from any number of threads at once.
class Immutable final : public TreapForEacher {
  public:
    Immutable() = default;

    int Len() const { return count_; }
    uint64_t Size() const { return totalSize_; }
    bool Has(base::ByteSpan key) const { return Get(key) != nullptr; }
    // The stored value, or null when the key is missing. Valid while this version lives.
    const base::Bytes* Get(base::ByteSpan key) const;
    Immutable Put(base::ByteSpan key, base::ByteSpan value) const;
    // A missing key returns this very version.
    Immutable Delete(base::ByteSpan key) const;
    void ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const override;
    Iterator MakeIterator(std::optional<base::Bytes> startKey,
                          std::optional<base::Bytes> limitKey) const {
        return Iterator(nullptr, root_, std::move(startKey), std::move(limitKey));
    }

    // The same results as `*this = Put(key, value)` and `*this = Delete(key)`, but
    // nodes that no other version, copy or iterator can reach are changed in place
    // instead of copied. Every other version stays unchanged. For building a new
    // version from many changes before handing it out.
    void PutInPlace(base::ByteSpan key, base::ByteSpan value);
    void DeleteInPlace(base::ByteSpan key);
    // PutInPlace of an entry another treap already holds, sharing its buffers.
    void PutEntryInPlace(std::shared_ptr<const internal::entry> kv);
    // True when both handles are the same version.
    bool SameVersion(const Immutable& o) const { return root_ == o.root_ && count_ == o.count_; }

  private:
    Immutable(internal::nodeRef root, int count, uint64_t size)
        : root_(std::move(root)), count_(count), totalSize_(size) {}
    internal::nodeRef root_;
    int count_ = 0;
    uint64_t totalSize_ = 0;
};

inline Immutable NewImmutable() { return Immutable(); }

// A treap changed in place; used by one thread at a time with its iterators.
class Mutable final : public TreapForEacher {
  public:
    int Len() const { return count_; }
    uint64_t Size() const { return totalSize_; }
    bool Has(base::ByteSpan key) const { return Get(key) != nullptr; }
    const base::Bytes* Get(base::ByteSpan key) const;
    void Put(base::ByteSpan key, base::ByteSpan value);
    void Delete(base::ByteSpan key);
    void ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const override;
    // ForEach over the shared entries themselves, for PutEntryInPlace.
    void ForEachEntry(
        const std::function<bool(const std::shared_ptr<const internal::entry>&)>& fn) const;
    Iterator MakeIterator(std::optional<base::Bytes> startKey,
                          std::optional<base::Bytes> limitKey) const {
        return Iterator(this, root_, std::move(startKey), std::move(limitKey));
    }
    void Reset() {
        root_.reset();
        count_ = 0;
        totalSize_ = 0;
    }

  private:
    friend class Iterator;
    internal::nodeRef root_;
    int count_ = 0;
    uint64_t totalSize_ = 0;
};

}  // namespace treap
