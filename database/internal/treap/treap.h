// In-memory ordered maps from byte keys to byte values, built as treaps: Immutable
// (persistent: every change returns a new version sharing unchanged nodes, so a
// version is a free snapshot) and Mutable (changed in place), with a range
// iterator over either. Only the block database uses them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace treap {

// The fixed per-entry amount Size counts on top of key and value lengths.
inline constexpr uint64_t nodeFieldsSize = 72;

namespace internal {

// A reference to an intrusively counted object (entry or treapNode); copies share it.
template <class T>
class ref {
  public:
    ref() = default;
    // Takes over one reference that the caller holds.
    static ref adopt(T* p) {
        ref r;
        r.p_ = p;
        return r;
    }
    ref(const ref& o) : p_(o.p_) {
        if (p_) p_->retain();
    }
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(const ref& o) {
        ref(o).swap(*this);
        return *this;
    }
    ref& operator=(ref&& o) noexcept {
        ref(std::move(o)).swap(*this);
        return *this;
    }
    ~ref() {
        if (p_) p_->release();
    }
    void swap(ref& o) noexcept { std::swap(p_, o.p_); }
    void reset() { ref().swap(*this); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // True when no other reference exists: the holder may change the object.
    bool unique() const { return p_ && p_->refs() == 1; }
    friend bool operator==(const ref& a, const ref& b) { return a.p_ == b.p_; }

  private:
    T* p_ = nullptr;
};

// One key and its value in a single allocation, shared by every node and treap
// version that holds them; never changed once made.
class arena;

// One key and its value in a single allocation, shared by every node and treap
// version that holds them; never changed once made.
class entry {
  public:
    static ref<const entry> make(base::ByteSpan key, base::ByteSpan value);
    base::ByteSpan key() const { return {bytes(), keyLen_}; }
    base::ByteSpan value() const { return {bytes() + keyLen_, valueLen_}; }
    // True for an entry whose memory a Mutable's arena owns: it lives as long as that
    // arena, so only a copy of it may go into another treap.
    bool inArena() const { return inArena_; }

    void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const;
    uint32_t refs() const { return refs_.load(std::memory_order_acquire); }

  private:
    friend class arena;
    entry(size_t k, size_t v, bool inArena) : inArena_(inArena), keyLen_(k), valueLen_(v) {}
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    mutable std::atomic<uint32_t> refs_{1};
    bool inArena_;
    size_t keyLen_, valueLen_;
};

struct treapNode {
    // Heap nodes come from a per-thread list of freed ones first (see treap.cpp).
    static void* operator new(size_t n);
    static void operator delete(void* p) noexcept;
    static void* operator new(size_t, void* where) noexcept { return where; }
    static void operator delete(void*, void*) noexcept {}

    treapNode() = default;
    treapNode(const treapNode& o)
        : priority(o.priority), prefix(o.prefix), kv(o.kv), left(o.left), right(o.right) {}
    void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
    // A node of an arena is never freed alone; the arena frees it with the rest.
    void release() const {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1 && !inArena) delete this;
    }
    uint32_t refs() const { return refs_.load(std::memory_order_acquire); }

    int64_t priority = 0;
    // The key's first 8 bytes as a big-endian number, zero-padded: most comparisons
    // end here without reading the entry.
    uint64_t prefix = 0;
    ref<const entry> kv;
    ref<treapNode> left, right;
    bool inArena = false;

  private:
    mutable std::atomic<uint32_t> refs_{1};
};
using nodeRef = ref<treapNode>;
using entryRef = ref<const entry>;

// The memory of one Mutable's nodes and entries, taken in large chunks and given back
// all at once: a transaction's thousands of rows cost no allocation each. Iterators
// over the Mutable share it, so what they stand on stays valid.
class arena {
  public:
    arena() = default;
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;
    ~arena();
    // A node holding a new entry of the key and value, both in this arena.
    nodeRef newNode(base::ByteSpan key, base::ByteSpan value, int64_t priority);
    // The same for the key keyHead + key, node and entry in one piece of memory.
    nodeRef newNode(base::ByteSpan keyHead, base::ByteSpan key, base::ByteSpan value,
                    int64_t priority);
    // A new entry in this arena.
    entryRef newEntry(base::ByteSpan key, base::ByteSpan value);

  private:
    void* allocate(size_t n);
    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    uint8_t* next_ = nullptr;
    size_t left_ = 0;
    // Every node made here, so that the entries they hold are let go at the end.
    std::vector<treapNode*> nodes_;
};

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

namespace internal {
// For the tests: whether each key of t lies between those of its node's left subtree
// and right subtree, each node's prefix is its key's, and no priority is below its
// parent's. height receives the node count of the longest path from the root.
bool shapeHolds(const Mutable& t, int& height);
}  // namespace internal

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
    // The current key and value; none when not on an entry. They stay valid while
    // the iterator stands on the entry.
    std::optional<base::ByteSpan> Key() const {
        if (!node_) return std::nullopt;
        return node_->kv->key();
    }
    std::optional<base::ByteSpan> Value() const {
        if (!node_) return std::nullopt;
        return node_->kv->value();
    }
    bool Valid() const { return static_cast<bool>(node_); }
    // For an iterator over a Mutable: re-read the treap's root and re-seek from the
    // current key on the next Next or Prev. Must be called after the Mutable
    // changed and before the iterator moves again. Does nothing for an Immutable.
    void ForceReseek();

  private:
    friend class Immutable;
    friend class Mutable;
    Iterator(const Mutable* t, std::shared_ptr<internal::arena> mem, internal::nodeRef root,
             std::optional<base::Bytes> start, std::optional<base::Bytes> limit)
        : t_(t),
          mem_{std::move(mem)},
          root_(std::move(root)),
          startKey_(std::move(start)),
          limitKey_(std::move(limit)) {}

    bool limitIterator();
    bool seek(base::ByteSpan key, bool exactMatch, bool greater);

    const Mutable* t_;
    // The arenas of the nodes held below (declared before them, so it outlives them).
    std::vector<std::shared_ptr<internal::arena>> mem_;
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
    bool Has(base::ByteSpan key) const { return Get(key).has_value(); }
    // The stored value, or none when the key is missing. Valid while this version lives.
    std::optional<base::ByteSpan> Get(base::ByteSpan key) const;
    Immutable Put(base::ByteSpan key, base::ByteSpan value) const;
    // A missing key returns this very version.
    Immutable Delete(base::ByteSpan key) const;
    void ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const override;
    Iterator MakeIterator(std::optional<base::Bytes> startKey,
                          std::optional<base::Bytes> limitKey) const {
        return Iterator(nullptr, nullptr, root_, std::move(startKey), std::move(limitKey));
    }

    // The same results as `*this = Put(key, value)` and `*this = Delete(key)`, but
    // nodes that no other version, copy or iterator can reach are changed in place
    // instead of copied. Every other version stays unchanged. For building a new
    // version from many changes before handing it out.
    void PutInPlace(base::ByteSpan key, base::ByteSpan value);
    void DeleteInPlace(base::ByteSpan key);
    // PutInPlace of an entry another treap already holds, sharing its buffers.
    void PutEntryInPlace(const internal::entryRef& kv);
    // PutEntryInPlace of each entry of m, and DeleteInPlace of each key of m. The
    // paths of several of m's keys are walked side by side first, so that the cache
    // misses of a large treap's nodes overlap instead of following one another.
    void PutAllInPlace(const Mutable& m);
    void DeleteAllInPlace(const Mutable& m);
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
    bool Has(base::ByteSpan key) const { return Get(key).has_value(); }
    // The stored value, or none; valid until the treap changes.
    std::optional<base::ByteSpan> Get(base::ByteSpan key) const;
    void Put(base::ByteSpan key, base::ByteSpan value);
    // Put of every row, for rows in strictly ascending key order none of whose keys
    // lies within the range of keys the treap holds between the first row and the
    // last: the rows are built into a subtree at once and joined in, with no key
    // comparisons per row. Returns false and changes nothing when the rows do not
    // qualify, so the caller puts them one at a time. Each key stored is keyHead
    // followed by the row's key (the rows are ordered by their own keys), so a caller
    // whose keys all start alike need not build them first.
    bool PutNewRun(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows,
                   base::ByteSpan keyHead = {});
    // Whether the treap holds a key k with first <= k <= last.
    bool HasKeyBetween(base::ByteSpan first, base::ByteSpan last) const;
    void Delete(base::ByteSpan key);
    void ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const override;
    // ForEach over the shared entries themselves, for PutEntryInPlace.
    void ForEachEntry(const std::function<bool(const internal::entryRef&)>& fn) const;
    Iterator MakeIterator(std::optional<base::Bytes> startKey,
                          std::optional<base::Bytes> limitKey) const {
        return Iterator(this, mem_, root_, std::move(startKey), std::move(limitKey));
    }
    void Reset() {
        root_.reset();
        mem_.reset();
        count_ = 0;
        totalSize_ = 0;
    }

  private:
    friend class Iterator;
    friend class Immutable;
    friend bool internal::shapeHolds(const Mutable& t, int& height);
    internal::arena& mem();
    std::shared_ptr<internal::arena> mem_;  // declared before the nodes it holds
    internal::nodeRef root_;
    int count_ = 0;
    uint64_t totalSize_ = 0;
};

}  // namespace treap
