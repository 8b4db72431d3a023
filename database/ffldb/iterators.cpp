/*
 * Implements ordered walks over keys held in several places. ldbIter walks one range of a LevelDB
 * snapshot, mergedIter interleaves a list of child iterators, and overlayIter lays a newer source
 * over an older one; the latter two keep the child holding the current entry in cur_. A walk
 * starts with First, Last or Seek, and Next and Prev return false when there is no current entry.
 * Since false can mean either the end or a failure, callers tell them apart with Err.
 */
#include "database/ffldb/iterators.h"

#include "database/ffldb/dbcache.h"
#include "database/internal/treap/treap.h"

namespace ffldb {

namespace {
// Merging relies on the children yielding their keys in this same order.
int cmp(base::ByteSpan a, base::ByteSpan b) { return treap::internal::compareKeys(a, b); }
}  // namespace

// The limit is the smallest key above all keys with the prefix: trailing 0xFF bytes are dropped
// and the last remaining byte is raised by one. For {0x61, 0xFF} that gives {0x62}. An empty
// prefix, or one of only 0xFF bytes, has no such key, so the range stays open at the top.
keyRange bytesPrefix(base::ByteSpan prefix) {
    keyRange r{base::Bytes(prefix.begin(), prefix.end()), std::nullopt};
    for (size_t i = prefix.size(); i > 0; i--) {
        if (prefix[i - 1] != 0xFF) {
            base::Bytes limit(prefix.begin(), prefix.begin() + static_cast<long>(i));
            limit.back()++;
            r.limit = std::move(limit);
            break;
        }
    }
    return r;
}

ldbIter::ldbIter(leveldb::DB* db, const leveldb::Snapshot* snap, keyRange r) : r_(std::move(r)) {
    leveldb::ReadOptions ro;
    ro.snapshot = snap;
    // Makes LevelDB verify the blocks it reads, so damage shows up in the status that check and
    // Err look at.
    ro.verify_checksums = true;
    it_.reset(db->NewIterator(ro));
}

// Called after each move to recompute valid_. The start is inclusive and the limit exclusive. Once
// a move leaves the range, Next and Prev refuse to go on until First, Last or Seek sets a new
// position.
bool ldbIter::check() {
    // A damaged block ends the walk rather than being stepped over.
    valid_ = it_->Valid() && it_->status().ok();
    if (!valid_) return false;
    auto k = span(it_->key());
    if (cmp(k, r_.start) < 0 || (r_.limit && cmp(k, *r_.limit) >= 0)) valid_ = false;
    return valid_;
}

base::Error ldbIter::Err() const {
    if (auto err = fromStatus(it_->status()))
        return convertErr("failed to iterate the metadata", err);
    return {};
}

bool ldbIter::First() {
    it_->Seek(slice(r_.start));
    return check();
}

bool ldbIter::Last() {
    if (r_.limit) {
        // Lands on the first key at or past the limit, so one step back gives the last key below
        // it. With limit "b" and keys "a1" and "b0", the seek finds "b0" and Prev gives "a1". If
        // nothing lies at or past the limit, the store's last key is the candidate. Either may
        // still fall before the start, which check rejects.
        it_->Seek(slice(*r_.limit));
        if (it_->Valid()) {
            it_->Prev();
        } else {
            it_->SeekToLast();
        }
    } else {
        it_->SeekToLast();
    }
    return check();
}

bool ldbIter::Next() {
    if (!valid_) return false;
    it_->Next();
    return check();
}

bool ldbIter::Prev() {
    if (!valid_) return false;
    it_->Prev();
    return check();
}

bool ldbIter::Seek(base::ByteSpan key) {
    if (cmp(key, r_.start) < 0) key = r_.start;
    it_->Seek(slice(key));
    return check();
}

// The returned spans point into LevelDB's iterator and hold only until it moves.
base::ByteSpan ldbIter::Key() const { return span(it_->key()); }
base::ByteSpan ldbIter::Value() const { return span(it_->value()); }

bool treapIter::Seek(base::ByteSpan key) {
    // A key below the range is raised to its start, so the seek cannot land before it.
    if (cmp(key, start_) < 0) key = start_;
    return it_.Seek(key);
}

base::Error mergedIter::Err() const {
    for (const auto& k : kids_) {
        if (auto err = k->Err()) return err;
    }
    return {};
}

// Picks the smallest key among the valid children going forward, or the largest going backward.
// The comparison is strict, so the earlier child wins a tie.
bool mergedIter::pick(bool forward) {
    forward_ = forward;
    cur_ = nullptr;
    for (auto& k : kids_) {
        if (!k->Valid()) continue;
        if (!cur_ || (forward ? cmp(k->Key(), cur_->Key()) < 0 : cmp(k->Key(), cur_->Key()) > 0))
            cur_ = k.get();
    }
    return cur_ != nullptr;
}

bool mergedIter::First() {
    for (auto& k : kids_) k->First();
    return pick(true);
}

bool mergedIter::Last() {
    for (auto& k : kids_) k->Last();
    return pick(false);
}

bool mergedIter::Seek(base::ByteSpan key) {
    for (auto& k : kids_) k->Seek(key);
    return pick(true);
}

bool mergedIter::Next() {
    if (!cur_) return false;
    // After a backward move the other children stand before the current key. With children {1, 4}
    // and {2, 3} and the walk moving back to 3, the first child is at 1; without the seek to 4,
    // Next would return 1.
    if (!forward_) {
        // Bring the other children to the first key after the current one.
        base::Bytes key(cur_->Key().begin(), cur_->Key().end());
        for (auto& k : kids_) {
            if (k.get() == cur_) continue;
            if (k->Seek(key) && cmp(k->Key(), key) == 0) k->Next();
        }
    }
    cur_->Next();
    return pick(true);
}

bool mergedIter::Prev() {
    if (!cur_) return false;
    if (forward_) {
        base::Bytes key(cur_->Key().begin(), cur_->Key().end());
        for (auto& k : kids_) {
            if (k.get() == cur_) continue;
            if (k->Seek(key)) {
                k->Prev();
            } else {
                // No key at or after the current one exists in this child, so its last key is the
                // nearest one before it.
                k->Last();
            }
        }
    }
    cur_->Prev();
    return pick(false);
}

base::Error overlayIter::Err() const {
    if (auto err = older_->Err()) return err;
    return newer_->Err();
}

bool overlayIter::choose(bool forward) {
    // Skips older entries that replaced_ reports, in the direction of travel, so they are never
    // chosen.
    while (older_->Valid() && replaced_(older_->Key())) {
        if (forward) {
            older_->Next();
        } else {
            older_->Prev();
        }
    }
    bool ov = older_->Valid(), nv = newer_->Valid();
    if (!ov && !nv) {
        cur_ = nullptr;
        return false;
    }
    if (!ov) {
        cur_ = newer_.get();
    } else if (!nv) {
        cur_ = older_.get();
    } else {
        int c = cmp(newer_->Key(), older_->Key());
        if (c == 0) {
            cur_ = older_.get();
        } else {
            cur_ = (forward ? c < 0 : c > 0) ? newer_.get() : older_.get();
        }
    }
    return true;
}

// Places both sides strictly beyond the current key by searching for it again, instead of trusting
// their old positions. The key is copied first because the side that owns it moves too. Callers
// must have checked that cur_ is set.
void overlayIter::reposition(bool forward) {
    changed_ = false;
    base::Bytes key(cur_->Key().begin(), cur_->Key().end());
    for (kvIter* side : {older_.get(), newer_.get()}) {
        if (forward) {
            if (side->Seek(key) && cmp(side->Key(), key) == 0) side->Next();
        } else if (side->Seek(key)) {
            side->Prev();
        } else {
            side->Last();
        }
    }
}

bool overlayIter::First() {
    changed_ = false;
    older_->First();
    newer_->First();
    return choose(true);
}

bool overlayIter::Last() {
    changed_ = false;
    older_->Last();
    newer_->Last();
    return choose(false);
}

bool overlayIter::Seek(base::ByteSpan key) {
    changed_ = false;
    older_->Seek(key);
    newer_->Seek(key);
    return choose(true);
}

bool overlayIter::Next() {
    if (!cur_) return false;
    if (changed_) {
        // Repositioning already steps past the current key, so advancing cur_ as well would skip
        // an entry.
        reposition(true);
        return choose(true);
    }
    cur_->Next();
    return choose(true);
}

bool overlayIter::Prev() {
    if (!cur_) return false;
    if (changed_) {
        reposition(false);
        return choose(false);
    }
    cur_->Prev();
    return choose(false);
}

}  // namespace ffldb
