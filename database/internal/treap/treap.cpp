#include "database/internal/treap/treap.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>

namespace treap {

namespace internal {

int compareKeys(base::ByteSpan a, base::ByteSpan b) {
    size_t n = std::min(a.size(), b.size());
    int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

ref<const entry> entry::make(base::ByteSpan key, base::ByteSpan value) {
    void* mem = ::operator new(sizeof(entry) + key.size() + value.size());
    auto* e = new (mem) entry(key.size(), value.size(), false);
    auto* dst = reinterpret_cast<uint8_t*>(e + 1);
    if (!key.empty()) std::memcpy(dst, key.data(), key.size());
    if (!value.empty()) std::memcpy(dst + key.size(), value.data(), value.size());
    return ref<const entry>::adopt(e);
}

void entry::release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1 || inArena_) return;
    this->~entry();
    ::operator delete(const_cast<entry*>(this));
}

namespace {
constexpr size_t chunkSize = 256 << 10;
constexpr size_t align = alignof(std::max_align_t);
size_t rounded(size_t n) { return (n + align - 1) & ~(align - 1); }

template <size_t width>
void copyPiece(uint8_t* dst, const uint8_t* src) {
    uint8_t v[width];
    std::memcpy(v, src, width);
    std::memcpy(dst, v, width);
}

// A copy without a call for the usual keys and values of a few dozen bytes, for which
// the library's copy spends longer choosing a way than copying: overlapping pieces of
// fixed size from both ends.
__attribute__((always_inline)) inline void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
    if (n > 64) {
        std::memcpy(dst, src, n);
    } else if (n > 32) {
        // Pieces of one register each: a wider one goes through the stack.
        copyPiece<16>(dst, src);
        copyPiece<16>(dst + 16, src + 16);
        copyPiece<16>(dst + n - 32, src + n - 32);
        copyPiece<16>(dst + n - 16, src + n - 16);
    } else if (n >= 16) {
        copyPiece<16>(dst, src);
        copyPiece<16>(dst + n - 16, src + n - 16);
    } else if (n >= 8) {
        copyPiece<8>(dst, src);
        copyPiece<8>(dst + n - 8, src + n - 8);
    } else if (n >= 4) {
        copyPiece<4>(dst, src);
        copyPiece<4>(dst + n - 4, src + n - 4);
    } else {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}
}  // namespace

arena::~arena() {
    // Entries from the heap that nodes here still hold; the nodes themselves and the
    // entries made here go with the chunks.
    for (treapNode* n : nodes_) n->kv.reset();
}

// Inlined: a piece of the current chunk takes fewer instructions than the call.
[[gnu::always_inline]] inline void* arena::allocate(size_t n) {
    n = rounded(n);
    if (n > left_) {
        // A large one gets a chunk of its own and leaves the current one in use.
        if (n > chunkSize / 4) {
            chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(n));
            return chunks_.back().get();
        }
        chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(chunkSize));
        next_ = chunks_.back().get();
        left_ = chunkSize;
    }
    void* p = next_;
    next_ += n;
    left_ -= n;
    return p;
}

entryRef arena::newEntry(base::ByteSpan key, base::ByteSpan value) {
    void* mem = allocate(sizeof(entry) + key.size() + value.size());
    auto* e = new (mem) entry(key.size(), value.size(), true);
    auto* dst = reinterpret_cast<uint8_t*>(e + 1);
    if (!key.empty()) std::memcpy(dst, key.data(), key.size());
    if (!value.empty()) std::memcpy(dst + key.size(), value.data(), value.size());
    return entryRef::adopt(e);
}

// Inlined into the sorted run's loop, its only caller: the call and its three spans
// cost about a fifth of the node.
[[gnu::always_inline]] inline nodeRef arena::newNode(base::ByteSpan keyHead, base::ByteSpan key,
                                                     base::ByteSpan value, int64_t priority) {
    const size_t keyLen = keyHead.size() + key.size();
    auto* mem = static_cast<uint8_t*>(
        allocate(rounded(sizeof(treapNode)) + sizeof(entry) + keyLen + value.size()));
    auto* e = new (mem + rounded(sizeof(treapNode))) entry(keyLen, value.size(), true);
    auto* dst = reinterpret_cast<uint8_t*>(e + 1);
    copyBytes(dst, keyHead.data(), keyHead.size());
    copyBytes(dst + keyHead.size(), key.data(), key.size());
    copyBytes(dst + keyLen, value.data(), value.size());
    auto* n = new (mem) treapNode();
    n->inArena = true;
    n->priority = priority;
    n->kv = entryRef::adopt(e);
    nodes_.push_back(n);
    return nodeRef::adopt(n);
}

nodeRef arena::newNode(base::ByteSpan key, base::ByteSpan value, int64_t priority) {
    auto* n = new (allocate(sizeof(treapNode))) treapNode();
    n->inArena = true;
    n->priority = priority;
    n->kv = newEntry(key, value);
    n->prefix = 0;
    nodes_.push_back(n);
    return nodeRef::adopt(n);
}

namespace {

// A commit into the write cache copies the path to every key it changes and drops
// the versions those copies replace: thousands of same-sized nodes made and freed
// at once per block, which the general allocator serves one by one through its slow
// paths. Freed nodes are kept on the freeing thread for its next ones, up to a bound;
// memory made on one thread may end on another's list.
constexpr size_t keptNodesPerThread = 1 << 15;

// Trivially destructible, so it stays usable after the thread's destructors ran
// (nodes of static objects are freed later on the main thread): past that point
// nodes go straight back to the heap.
struct nodeList {
    void* head;
    size_t count;
    bool closed;
};
thread_local nodeList freeNodes{};

struct nodeListDrain {
    void arm() {}
    ~nodeListDrain() {
        auto& l = freeNodes;
        l.closed = true;
        while (l.head) {
            void* p = l.head;
            ASAN_UNPOISON_MEMORY_REGION(p, sizeof(treapNode));
            l.head = *static_cast<void**>(p);
            ::operator delete(p);
        }
        l.count = 0;
    }
};
thread_local nodeListDrain drainAtExit;

}  // namespace

void* treapNode::operator new(size_t n) {
    auto& l = freeNodes;
    if (!l.head || n != sizeof(treapNode)) return ::operator new(n);
    void* p = l.head;
    ASAN_UNPOISON_MEMORY_REGION(p, sizeof(treapNode));
    l.head = *static_cast<void**>(p);
    l.count--;
    return p;
}

void treapNode::operator delete(void* p) noexcept {
    auto& l = freeNodes;
    if (l.closed || l.count >= keptNodesPerThread) {
        ::operator delete(p);
        return;
    }
    if (l.count == 0) drainAtExit.arm();  // the first use registers the drain at exit
    *static_cast<void**>(p) = l.head;
    // The link stays readable: the leak checker skips poisoned words, and a list
    // still held by a live thread at exit would be reported from its second node on.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(void*),
                              sizeof(treapNode) - sizeof(void*));
    l.head = p;
    l.count++;
}

void parentStack::Push(treapNode* n) {
    if (index_ < staticDepth) {
        items_[index_] = n;
    } else {
        size_t i = static_cast<size_t>(index_ - staticDepth);
        if (i >= overflow_.size()) overflow_.resize(i + 1);
        overflow_[i] = n;
    }
    index_++;
}

treapNode* parentStack::Pop() {
    if (index_ == 0) return nullptr;
    index_--;
    treapNode*& slot = index_ < staticDepth ? items_[index_]
                                            : overflow_[static_cast<size_t>(index_ - staticDepth)];
    treapNode* n = slot;
    slot = nullptr;
    return n;
}

treapNode* parentStack::At(int n) const {
    if (n < 0 || n >= index_) return nullptr;
    int i = index_ - n - 1;
    return i < staticDepth ? items_[i] : overflow_[static_cast<size_t>(i - staticDepth)];
}

}  // namespace internal

using internal::compareKeys;
using internal::entry;
using internal::entryRef;
using internal::nodeRef;
using internal::treapNode;

namespace {

// A process-wide source of priorities, seeded once with the time; lock-free so
// concurrent writers of different treaps never contend on a mutex.
std::atomic<uint64_t> rngState{
    static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};

constexpr uint64_t rngStep = 0x9e3779b97f4a7c15ULL;

int64_t priorityOf(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<int64_t>(z >> 1);
}

int64_t randPriority() {
    return priorityOf(rngState.fetch_add(rngStep, std::memory_order_relaxed) + rngStep);
}

uint64_t nodeSize(const entry& e) { return nodeFieldsSize + e.key().size() + e.value().size(); }

uint64_t keyPrefix(base::ByteSpan k) {
    uint64_t v = 0;
    // One load for the usual keys: a copy of variable length compiles to a chain of
    // branches and small moves.
    if (k.size() >= 8) {
        std::memcpy(&v, k.data(), 8);
    } else if (!k.empty()) {
        std::memcpy(&v, k.data(), k.size());
    }
    return __builtin_bswap64(v);
}

// keyPrefix of keyHead + key, from the two parts: the joined key was just written in
// pieces, and one wide load of it would wait for them.
uint64_t joinedPrefix(base::ByteSpan keyHead, base::ByteSpan key) {
    if (keyHead.empty()) return keyPrefix(key);
    if (keyHead.size() >= 8) return keyPrefix(keyHead);
    uint64_t head;
    if (keyHead.size() == 4) {
        // A bucket's id: one load, not a copy of variable length into memory read back.
        uint32_t v;
        std::memcpy(&v, keyHead.data(), 4);
        head = uint64_t{__builtin_bswap32(v)} << 32;
    } else {
        head = keyPrefix(keyHead);
    }
    return head | (keyPrefix(key) >> (8 * keyHead.size()));
}

// A key to look for, with its prefix worked out once.
struct probe {
    explicit probe(base::ByteSpan k) : key(k), prefix(keyPrefix(k)) {}
    base::ByteSpan key;
    uint64_t prefix;
};

// Zero-padded prefixes that differ order the keys as the full comparison does; equal
// ones leave the decision to the bytes after them (or to all bytes, for short keys).
int compareTo(const probe& p, const treapNode* n) {
    if (p.prefix != n->prefix) return p.prefix < n->prefix ? -1 : 1;
    base::ByteSpan k = n->kv->key();
    if (p.key.size() >= 8 && k.size() >= 8) return compareKeys(p.key.subspan(8), k.subspan(8));
    return compareKeys(p.key, k);
}

nodeRef newNode(entryRef kv) {
    auto n = nodeRef::adopt(new treapNode());
    n->prefix = keyPrefix(kv->key());
    n->kv = std::move(kv);
    n->priority = randPriority();
    return n;
}

nodeRef clone(const nodeRef& n) { return nodeRef::adopt(new treapNode(*n)); }

treapNode* lookup(const nodeRef& root, base::ByteSpan key) {
    probe p(key);
    treapNode* n = root.get();
    while (n) {
        int c = compareTo(p, n);
        if (c == 0) return n;
        n = c < 0 ? n->left.get() : n->right.get();
    }
    return nullptr;
}

// Rotations move the links rather than copy them: no reference count changes.
void rotateUpLeftChild(nodeRef& n) {
    nodeRef l = std::move(n->left);
    n->left = std::move(l->right);
    l->right = std::move(n);
    n = std::move(l);
}

void rotateUpRightChild(nodeRef& n) {
    nodeRef r = std::move(n->right);
    n->right = std::move(r->left);
    r->left = std::move(n);
    n = std::move(r);
}

// Persistent insert: every node on the path is copied; rotations lift the new node
// while its priority is smaller than its parent's.
struct putResult {
    bool added = false;
    uint64_t oldValueLen = 0;
};

nodeRef putImmutable(const nodeRef& n, const probe& p, const entryRef& kv, putResult& r) {
    if (!n) {
        r.added = true;
        return newNode(kv);
    }
    nodeRef copy = clone(n);
    int c = compareTo(p, n.get());
    if (c == 0) {
        r.oldValueLen = n->kv->value().size();
        copy->kv = kv;  // the same key bytes
        return copy;
    }
    if (c < 0) {
        copy->left = putImmutable(n->left, p, kv, r);
        if (copy->left->priority < copy->priority) rotateUpLeftChild(copy);
    } else {
        copy->right = putImmutable(n->right, p, kv, r);
        if (copy->right->priority < copy->priority) rotateUpRightChild(copy);
    }
    return copy;
}

// Values this large are kept on the heap even in a Mutable, so a transaction that
// replaces a big value many times frees each old one instead of keeping it to the end.
constexpr size_t arenaValueLimit = 4096;

entryRef mutableEntry(internal::arena& mem, base::ByteSpan key, base::ByteSpan value) {
    if (value.size() > arenaValueLimit) return entry::make(key, value);
    return mem.newEntry(key, value);
}

void putMutable(nodeRef& n, internal::arena& mem, const probe& p, base::ByteSpan value,
                putResult& r) {
    if (!n) {
        r.added = true;
        if (value.size() > arenaValueLimit) {
            n = mem.newNode(p.key, {}, randPriority());
            n->kv = entry::make(p.key, value);
        } else {
            n = mem.newNode(p.key, value, randPriority());
        }
        n->prefix = p.prefix;
        return;
    }
    int c = compareTo(p, n.get());
    if (c == 0) {
        r.oldValueLen = n->kv->value().size();
        n->kv = mutableEntry(mem, p.key, value);
        return;
    }
    if (c < 0) {
        putMutable(n->left, mem, p, value, r);
        if (n->left->priority < n->priority) rotateUpLeftChild(n);
    } else {
        putMutable(n->right, mem, p, value, r);
        if (n->right->priority < n->priority) rotateUpRightChild(n);
    }
}

// Joins two subtrees (all keys of a below all of b) as rotating the removed node
// down would: the child with the smaller priority rises, the left one on a tie.
nodeRef mergeImmutable(const nodeRef& a, const nodeRef& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority <= b->priority) {
        nodeRef copy = clone(a);
        copy->right = mergeImmutable(a->right, b);
        return copy;
    }
    nodeRef copy = clone(b);
    copy->left = mergeImmutable(a, b->left);
    return copy;
}

nodeRef mergeMutable(nodeRef a, nodeRef b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority <= b->priority) {
        a->right = mergeMutable(a->right, b);
        return a;
    }
    b->left = mergeMutable(a, b->left);
    return b;
}

nodeRef deleteImmutable(const nodeRef& n, const probe& key, const entry** removed) {
    if (!n) return n;
    int c = compareTo(key, n.get());
    if (c == 0) {
        *removed = n->kv.get();
        return mergeImmutable(n->left, n->right);
    }
    nodeRef child = deleteImmutable(c < 0 ? n->left : n->right, key, removed);
    if (!*removed) return n;
    nodeRef copy = clone(n);
    (c < 0 ? copy->left : copy->right) = std::move(child);
    return copy;
}

// A node may be changed in place only when the link it is reached through is its
// sole owner; the walk down keeps that true for every node it changes.
void ensureOwned(nodeRef& n) {
    if (!n.unique()) n = clone(n);
}

void putOwned(nodeRef& n, const probe& p, const entryRef& kv, putResult& r) {
    if (!n) {
        r.added = true;
        n = newNode(kv);
        return;
    }
    ensureOwned(n);
    int c = compareTo(p, n.get());
    if (c == 0) {
        r.oldValueLen = n->kv->value().size();
        n->kv = kv;
        return;
    }
    if (c < 0) {
        putOwned(n->left, p, kv, r);
        if (n->left->priority < n->priority) rotateUpLeftChild(n);
    } else {
        putOwned(n->right, p, kv, r);
        if (n->right->priority < n->priority) rotateUpRightChild(n);
    }
}

// Joins the two subtrees moved out of a removed node.
nodeRef mergeOwned(nodeRef a, nodeRef b) {
    if (!a) return b;
    if (!b) return a;
    if (a->priority <= b->priority) {
        ensureOwned(a);
        a->right = mergeOwned(std::move(a->right), std::move(b));
        return a;
    }
    ensureOwned(b);
    b->left = mergeOwned(std::move(a), std::move(b->left));
    return b;
}

void deleteOwned(nodeRef& n, const probe& key, uint64_t& removedSize) {
    ensureOwned(n);
    int c = compareTo(key, n.get());
    if (c == 0) {
        removedSize = nodeSize(*n->kv);
        n = mergeOwned(std::move(n->left), std::move(n->right));
        return;
    }
    deleteOwned(c < 0 ? n->left : n->right, key, removedSize);
}

void forEach(const nodeRef& root, const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) {
    internal::parentStack st;
    for (treapNode* n = root.get(); n; n = n->left.get()) st.Push(n);
    while (treapNode* n = st.Pop()) {
        if (!fn(n->kv->key(), n->kv->value())) return;
        for (treapNode* c = n->right.get(); c; c = c->left.get()) st.Push(c);
    }
}

}  // namespace

std::optional<base::ByteSpan> Immutable::Get(base::ByteSpan key) const {
    treapNode* n = lookup(root_, key);
    if (!n) return std::nullopt;
    return n->kv->value();
}

Immutable Immutable::Put(base::ByteSpan key, base::ByteSpan value) const {
    auto kv = entry::make(key, value);
    putResult r;
    nodeRef root = putImmutable(root_, probe(kv->key()), kv, r);
    if (r.added) return Immutable(std::move(root), count_ + 1, totalSize_ + nodeSize(*kv));
    return Immutable(std::move(root), count_, totalSize_ - r.oldValueLen + value.size());
}

Immutable Immutable::Delete(base::ByteSpan key) const {
    const entry* removed = nullptr;
    nodeRef root = deleteImmutable(root_, probe(key), &removed);
    if (!removed) return *this;
    return Immutable(std::move(root), count_ - 1, totalSize_ - nodeSize(*removed));
}

void Immutable::PutInPlace(base::ByteSpan key, base::ByteSpan value) {
    PutEntryInPlace(entry::make(key, value));
}

void Immutable::PutEntryInPlace(const entryRef& shared) {
    // What a Mutable's arena holds dies with it; this version may live longer.
    entryRef kv = shared->inArena() ? entry::make(shared->key(), shared->value()) : shared;
    size_t valueLen = kv->value().size();
    putResult r;
    putOwned(root_, probe(kv->key()), kv, r);
    if (r.added) {
        count_++;
        totalSize_ += nodeSize(*kv);
    } else {
        totalSize_ = totalSize_ - r.oldValueLen + valueLen;
    }
}

namespace {

// Keys whose paths are walked together: enough misses in flight to hide most of a
// miss's latency, few enough that the paths stay in the nearest caches for the puts.
constexpr size_t warmWidth = 16;

// Reads the nodes on the paths of the keys, a level of every path at a time, so that
// the misses of different paths are in flight together. Plain loads, not prefetches:
// a prefetch that misses the TLB may be dropped, and in a large treap nearly all do.
// It changes nothing; the field the puts test first is read too.
void warmPaths(const treapNode* root, std::span<const probe> keys) {
    std::array<const treapNode*, warmWidth> at;
    size_t n = std::min(keys.size(), warmWidth);
    for (size_t i = 0; i < n; i++) at[i] = root;
    uint32_t touched = 0;
    for (bool more = root != nullptr; more;) {
        more = false;
        for (size_t i = 0; i < n; i++) {
            const treapNode* t = at[i];
            if (!t) continue;
            touched += t->refs();
            int c = compareTo(keys[i], t);
            t = c == 0 ? nullptr : c < 0 ? t->left.get() : t->right.get();
            more |= t != nullptr;
            at[i] = t;
        }
    }
    asm volatile("" : : "r"(touched));
}

// The entries of a treap in key order; the references stay valid while it is unchanged.
std::vector<const entryRef*> entriesOf(const nodeRef& root, int count) {
    std::vector<const entryRef*> out;
    out.reserve(static_cast<size_t>(count));
    internal::parentStack st;
    for (treapNode* n = root.get(); n; n = n->left.get()) st.Push(n);
    while (treapNode* n = st.Pop()) {
        out.push_back(&n->kv);
        for (treapNode* c = n->right.get(); c; c = c->left.get()) st.Push(c);
    }
    return out;
}

// Calls fn with each of the entries in turn, a group's paths warmed before its calls.
template <class Fn>
void inWarmGroups(const nodeRef& root, const std::vector<const entryRef*>& es, Fn fn) {
    std::vector<probe> group;
    group.reserve(warmWidth);
    for (size_t i = 0; i < es.size(); i += warmWidth) {
        size_t end = std::min(es.size(), i + warmWidth);
        group.clear();
        for (size_t j = i; j < end; j++) group.emplace_back((*es[j])->key());
        warmPaths(root.get(), group);
        for (size_t j = i; j < end; j++) fn(*es[j]);
    }
}

}  // namespace

void Immutable::PutAllInPlace(const Mutable& m) {
    if (m.Len() == 0) return;
    inWarmGroups(root_, entriesOf(m.root_, m.Len()),
                 [&](const entryRef& kv) { PutEntryInPlace(kv); });
}

void Immutable::DeleteAllInPlace(const Mutable& m) {
    if (count_ == 0 || m.Len() == 0) return;
    inWarmGroups(root_, entriesOf(m.root_, m.Len()),
                 [&](const entryRef& kv) { DeleteInPlace(kv->key()); });
}

void Immutable::DeleteInPlace(base::ByteSpan key) {
    if (!lookup(root_, key)) return;
    uint64_t removed = 0;
    deleteOwned(root_, probe(key), removed);
    count_--;
    totalSize_ -= removed;
}

void Immutable::ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const {
    forEach(root_, fn);
}

std::optional<base::ByteSpan> Mutable::Get(base::ByteSpan key) const {
    treapNode* n = lookup(root_, key);
    if (!n) return std::nullopt;
    return n->kv->value();
}

internal::arena& Mutable::mem() {
    if (!mem_) mem_ = std::make_shared<internal::arena>();
    return *mem_;
}

void Mutable::Put(base::ByteSpan key, base::ByteSpan value) {
    putResult r;
    putMutable(root_, mem(), probe(key), value, r);
    if (r.added) {
        count_++;
        totalSize_ += nodeFieldsSize + key.size() + value.size();
    } else {
        totalSize_ = totalSize_ - r.oldValueLen + value.size();
    }
}

bool Mutable::HasKeyBetween(base::ByteSpan first, base::ByteSpan last) const {
    // The smallest key at or above first, then whether it passes last.
    probe p(first);
    const treapNode* best = nullptr;
    for (const treapNode* n = root_.get(); n;) {
        int c = compareTo(p, n);
        if (c == 0) return true;
        if (c < 0) {
            best = n;
            n = n->left.get();
        } else {
            n = n->right.get();
        }
    }
    return best && compareKeys(best->kv->key(), last) <= 0;
}

namespace {

// Splits a subtree that holds no key equal to p's into the keys below p and those above.
void splitMutable(nodeRef n, const probe& p, nodeRef& below, nodeRef& above) {
    if (!n) {
        below.reset();
        above.reset();
        return;
    }
    if (compareTo(p, n.get()) < 0) {
        nodeRef left = std::move(n->left);
        splitMutable(std::move(left), p, below, n->left);
        above = std::move(n);
    } else {
        nodeRef right = std::move(n->right);
        splitMutable(std::move(right), p, n->right, above);
        below = std::move(n);
    }
}

}  // namespace

bool Mutable::PutNewRun(std::span<const std::pair<base::ByteSpan, base::ByteSpan>> rows,
                        base::ByteSpan keyHead) {
    if (rows.empty()) return true;
    // Prefixes first: ids and other random keys nearly always differ in them.
    uint64_t a = keyPrefix(rows[0].first);
    for (size_t i = 1; i < rows.size(); i++) {
        const uint64_t b = keyPrefix(rows[i].first);
        if (a > b || (a == b && compareKeys(rows[i - 1].first, rows[i].first) >= 0)) return false;
        a = b;
    }
    // The bounds in full, for the keys the treap holds.
    base::Bytes firstKey, lastKey;
    base::ByteSpan lo = rows.front().first, hi = rows.back().first;
    if (!keyHead.empty()) {
        auto join = [&](base::Bytes& out, base::ByteSpan key) {
            out.reserve(keyHead.size() + key.size());
            out.assign(keyHead.begin(), keyHead.end());
            out.insert(out.end(), key.begin(), key.end());
            return base::ByteSpan(out);
        };
        lo = join(firstKey, lo);
        hi = join(lastKey, hi);
    }
    if (HasKeyBetween(lo, hi)) return false;
    // The subtree of the rows in key order, made heap ordered as one put after another
    // would leave it: the right spine on a stack. Priorities that follow the rows'
    // places keep it balanced and the pops in a fixed pattern, where random ones leave
    // a random shape and make every pop a guess: row i (from 1) stands as high as i has
    // trailing zero bits, h, and draws from [2^(62-h), 2^(63-h)), the share of the
    // range that the rows of its height are of the run, so that the run's priorities
    // spread as random draws would.
    auto& m = mem();
    uint64_t z = rngState.fetch_add(rngStep * rows.size(), std::memory_order_relaxed);
    std::vector<nodeRef> spine;
    spine.reserve(64);
    uint64_t added = 0;
    uint64_t i = 0;
    for (const auto& [key, value] : rows) {
        z += rngStep;
        const int h = std::countr_zero(++i);
        const int64_t priority =
            static_cast<int64_t>(uint64_t{1} << (62 - h) | uint64_t(priorityOf(z)) >> (h + 1));
        nodeRef n;
        if (value.size() > arenaValueLimit) {
            n = m.newNode(keyHead, key, {}, priority);
            n->kv = entry::make(n->kv->key(), value);
        } else {
            n = m.newNode(keyHead, key, value, priority);
        }
        n->prefix = joinedPrefix(keyHead, key);
        added += nodeFieldsSize + keyHead.size() + key.size() + value.size();
        nodeRef last;
        while (!spine.empty() && spine.back()->priority > n->priority) {
            nodeRef top = std::move(spine.back());
            spine.pop_back();
            top->right = std::move(last);
            last = std::move(top);
        }
        n->left = std::move(last);
        spine.push_back(std::move(n));
    }
    nodeRef run;
    while (!spine.empty()) {
        nodeRef top = std::move(spine.back());
        spine.pop_back();
        top->right = std::move(run);
        run = std::move(top);
    }
    nodeRef below, above;
    splitMutable(std::move(root_), probe(lo), below, above);
    root_ = mergeMutable(mergeMutable(std::move(below), std::move(run)), std::move(above));
    count_ += static_cast<int>(rows.size());
    totalSize_ += added;
    return true;
}

namespace internal {

bool shapeHolds(const Mutable& t, int& height) {
    // Over the subtree at n, whose keys must lie strictly between lo and hi (each
    // absent when null).
    auto holds = [](auto& self, const treapNode* n, const treapNode* lo, const treapNode* hi,
                    int& depth) -> bool {
        depth = 0;
        if (!n) return true;
        const auto key = n->kv->key();
        if (n->prefix != keyPrefix(key)) return false;
        if ((lo && compareKeys(lo->kv->key(), key) >= 0) ||
            (hi && compareKeys(key, hi->kv->key()) >= 0))
            return false;
        for (const treapNode* c : {n->left.get(), n->right.get()}) {
            if (c && c->priority < n->priority) return false;
        }
        int left, right;
        if (!self(self, n->left.get(), lo, n, left) || !self(self, n->right.get(), n, hi, right))
            return false;
        depth = 1 + std::max(left, right);
        return true;
    };
    return holds(holds, t.root_.get(), nullptr, nullptr, height);
}

}  // namespace internal

void Mutable::Delete(base::ByteSpan key) {
    probe p(key);
    nodeRef* link = &root_;
    while (*link) {
        int c = compareTo(p, link->get());
        if (c == 0) break;
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    if (!*link) return;
    nodeRef n = *link;
    totalSize_ -= nodeSize(*n->kv);
    count_--;
    *link = mergeMutable(n->left, n->right);
    // The removed node may still be an iterator's current entry; it keeps its kv but
    // must not keep the subtrees alive or reachable through it.
    n->left.reset();
    n->right.reset();
}

void Mutable::ForEach(const std::function<bool(base::ByteSpan, base::ByteSpan)>& fn) const {
    forEach(root_, fn);
}

void Mutable::ForEachEntry(const std::function<bool(const entryRef&)>& fn) const {
    internal::parentStack st;
    for (treapNode* n = root_.get(); n; n = n->left.get()) st.Push(n);
    while (treapNode* n = st.Pop()) {
        if (!fn(n->kv)) return;
        for (treapNode* c = n->right.get(); c; c = c->left.get()) st.Push(c);
    }
}

// Iterator.

bool Iterator::limitIterator() {
    if (!node_) return false;
    base::ByteSpan k = node_->kv->key();
    if ((startKey_ && compareKeys(k, *startKey_) < 0) ||
        (limitKey_ && compareKeys(k, *limitKey_) >= 0)) {
        node_.reset();
        return false;
    }
    return true;
}

// Holding nodeRefs only for the root and the current node keeps every node on the
// stack alive, since each is reachable from the root until the treap changes; after a
// change the stack is rebuilt before use (ForceReseek).
namespace {
nodeRef refOf(treapNode* parent, treapNode* child, const nodeRef& root) {
    if (!parent) return root.get() == child ? root : nodeRef();
    if (parent->left.get() == child) return parent->left;
    if (parent->right.get() == child) return parent->right;
    return nodeRef();
}
}  // namespace

bool Iterator::seek(base::ByteSpan key, bool exactMatch, bool greater) {
    node_.reset();
    parents_.Clear();
    probe p(key);
    treapNode* selected = nullptr;
    int selectedDepth = 0;
    for (treapNode* n = root_.get(); n;) {
        parents_.Push(n);
        int c = compareTo(p, n);
        if (c < 0) {
            if (greater) {
                selected = n;
                selectedDepth = parents_.Len() - 1;
            }
            n = n->left.get();
            continue;
        }
        if (c > 0) {
            if (!greater) {
                selected = n;
                selectedDepth = parents_.Len() - 1;
            }
            n = n->right.get();
            continue;
        }
        if (exactMatch) {
            parents_.Pop();
            node_ = refOf(parents_.At(0), n, root_);
            return limitIterator();
        }
        n = greater ? n->right.get() : n->left.get();
    }
    if (!selected) {
        parents_.Clear();
        return false;
    }
    while (parents_.Len() > selectedDepth) parents_.Pop();
    node_ = refOf(parents_.At(0), selected, root_);
    return limitIterator();
}

// Repositioning discards a re-seek that ForceReseek requested: the caller has just
// said where the iterator stands.
bool Iterator::First() {
    isNew_ = false;
    seekKey_.reset();
    if (startKey_) return seek(*startKey_, true, true);
    parents_.Clear();
    node_.reset();
    nodeRef n = root_;
    while (n && n->left) {
        parents_.Push(n.get());
        n = n->left;
    }
    node_ = n;
    return limitIterator();
}

bool Iterator::Last() {
    isNew_ = false;
    seekKey_.reset();
    if (limitKey_) return seek(*limitKey_, false, false);
    parents_.Clear();
    node_.reset();
    nodeRef n = root_;
    while (n && n->right) {
        parents_.Push(n.get());
        n = n->right;
    }
    node_ = n;
    return limitIterator();
}

bool Iterator::Next() {
    if (isNew_) return First();
    if (!node_) return false;
    if (seekKey_) {
        base::Bytes k = std::move(*seekKey_);
        seekKey_.reset();
        return seek(k, false, true);
    }
    if (node_->right) {
        parents_.Push(node_.get());
        nodeRef n = node_->right;
        while (n->left) {
            parents_.Push(n.get());
            n = n->left;
        }
        node_ = n;
        return limitIterator();
    }
    treapNode* cur = node_.get();
    while (true) {
        treapNode* parent = parents_.Pop();
        if (!parent) {
            node_.reset();
            return false;
        }
        if (parent->right.get() != cur) {
            node_ = refOf(parents_.At(0), parent, root_);
            return limitIterator();
        }
        cur = parent;
    }
}

bool Iterator::Prev() {
    if (isNew_) return Last();
    if (!node_) return false;
    if (seekKey_) {
        base::Bytes k = std::move(*seekKey_);
        seekKey_.reset();
        return seek(k, false, false);
    }
    if (node_->left) {
        parents_.Push(node_.get());
        nodeRef n = node_->left;
        while (n->right) {
            parents_.Push(n.get());
            n = n->right;
        }
        node_ = n;
        return limitIterator();
    }
    treapNode* cur = node_.get();
    while (true) {
        treapNode* parent = parents_.Pop();
        if (!parent) {
            node_.reset();
            return false;
        }
        if (parent->left.get() != cur) {
            node_ = refOf(parents_.At(0), parent, root_);
            return limitIterator();
        }
        cur = parent;
    }
}

bool Iterator::Seek(base::ByteSpan key) {
    isNew_ = false;
    seekKey_.reset();
    return seek(key, true, true);
}

void Iterator::ForceReseek() {
    if (!t_) return;
    // The current node may lie in an arena the Mutable has let go since; it stays
    // until the iterator moves, and so does that arena.
    if (t_->mem_ && t_->mem_ != mem_.back()) mem_.push_back(t_->mem_);
    root_ = t_->root_;
    if (node_) {
        base::ByteSpan k = node_->kv->key();
        seekKey_ = base::Bytes(k.begin(), k.end());
    } else {
        seekKey_.reset();
    }
}

}  // namespace treap
