// Ordered iterators over raw keys: over a LevelDB snapshot, over a treap, a plain
// bytewise merge of several, and the merge of an older side with newer data that
// replaces some of its keys (how the write cache and a transaction's pending
// changes lie over the stored data).
#pragma once

#include <leveldb/db.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "database/internal/treap/treap.h"

namespace ffldb {

// Bytes as the store's calls take them.
inline leveldb::Slice slice(base::ByteSpan b) {
    return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
// The store's bytes as ours; the view lives as long as the slice's memory.
inline base::ByteSpan span(const leveldb::Slice& s) {
    return base::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A half-open raw key range; limit absent means no upper bound.
struct keyRange {
    base::Bytes start;
    std::optional<base::Bytes> limit;
};

// The range of all keys that begin with prefix.
keyRange bytesPrefix(base::ByteSpan prefix);

class kvIter {
  public:
    virtual ~kvIter() = default;
    virtual bool First() = 0;
    virtual bool Last() = 0;
    virtual bool Next() = 0;
    virtual bool Prev() = 0;
    virtual bool Seek(base::ByteSpan key) = 0;
    virtual bool Valid() const = 0;
    // Valid until the iterator moves.
    virtual base::ByteSpan Key() const = 0;
    virtual base::ByteSpan Value() const = 0;
    // The store's failure that stopped the walk, or none. A move that returns false
    // may mean either the end or a failure; only this tells them apart.
    virtual base::Error Err() const { return {}; }
};

// A range of a LevelDB snapshot.
class ldbIter final : public kvIter {
  public:
    ldbIter(leveldb::DB* db, const leveldb::Snapshot* snap, keyRange r);
    bool First() override;
    bool Last() override;
    bool Next() override;
    bool Prev() override;
    bool Seek(base::ByteSpan key) override;
    bool Valid() const override { return valid_; }
    base::ByteSpan Key() const override;
    base::ByteSpan Value() const override;
    base::Error Err() const override;

  private:
    bool check();
    std::unique_ptr<leveldb::Iterator> it_;
    keyRange r_;
    bool valid_ = false;
};

// A treap iterator over a key range seen as a kvIter. Like the store iterator, a
// seek to a key below the range starts at the range's start.
class treapIter : public kvIter {
  public:
    treapIter(treap::Iterator it, base::Bytes start)
        : it_(std::move(it)), start_(std::move(start)) {}
    bool First() override { return it_.First(); }
    bool Last() override { return it_.Last(); }
    bool Next() override { return it_.Next(); }
    bool Prev() override { return it_.Prev(); }
    bool Seek(base::ByteSpan key) override;
    bool Valid() const override { return it_.Valid(); }
    base::ByteSpan Key() const override { return *it_.Key(); }
    base::ByteSpan Value() const override { return *it_.Value(); }
    virtual void ForceReseek() { it_.ForceReseek(); }

  private:
    treap::Iterator it_;
    base::Bytes start_;
};

// All children's entries in ascending bytewise order (children hold distinct keys).
class mergedIter final : public kvIter {
  public:
    explicit mergedIter(std::vector<std::unique_ptr<kvIter>> children)
        : kids_(std::move(children)) {}
    bool First() override;
    bool Last() override;
    bool Next() override;
    bool Prev() override;
    bool Seek(base::ByteSpan key) override;
    bool Valid() const override { return cur_ != nullptr; }
    base::ByteSpan Key() const override { return cur_->Key(); }
    base::ByteSpan Value() const override { return cur_->Value(); }
    base::Error Err() const override;

  private:
    bool pick(bool forward);
    std::vector<std::unique_ptr<kvIter>> kids_;
    kvIter* cur_ = nullptr;
    bool forward_ = true;
};

// An older side overlaid by a newer one: older keys that `replaced` names are
// skipped, and of the two remaining positions the smaller key is current when
// moving forward, the larger when moving backward. Next and Prev step only the
// current side, so a change of direction does not always return to the entry
// before.
class overlayIter final : public kvIter {
  public:
    overlayIter(std::unique_ptr<kvIter> older, std::unique_ptr<kvIter> newer,
                std::function<bool(base::ByteSpan)> replaced)
        : older_(std::move(older)), newer_(std::move(newer)), replaced_(std::move(replaced)) {}

    // Called when the newer data changed under the iterator: the next Next or Prev
    // re-positions both sides around the current key, so entries added or removed
    // meanwhile on either side are seen or skipped.
    void MarkChanged() { changed_ = cur_ != nullptr; }
    bool First() override;
    bool Last() override;
    bool Next() override;
    bool Prev() override;
    bool Seek(base::ByteSpan key) override;
    bool Valid() const override { return cur_ != nullptr; }
    base::ByteSpan Key() const override { return cur_->Key(); }
    base::ByteSpan Value() const override { return cur_->Value(); }
    base::Error Err() const override;
    // True when the current entry comes from the newer side.
    bool OnNewer() const { return cur_ == newer_.get(); }

  private:
    bool choose(bool forward);
    void reposition(bool forward);
    std::unique_ptr<kvIter> older_, newer_;
    std::function<bool(base::ByteSpan)> replaced_;
    kvIter* cur_ = nullptr;
    bool changed_ = false;
};

}  // namespace ffldb
