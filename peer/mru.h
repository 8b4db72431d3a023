// A bounded set that forgets its least recently used entry when full: the storage
// behind the known-inventory and sent-nonce maps. Not locked; its owners lock it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace peer::internal {

// Entries live in one dense array linked in recency order by indices, found through
// an open-addressed table of indices. Storage grows with the entries held, never
// past the limit, so an idle peer's map costs nothing. Every operation is constant
// time; a full Add reuses the evicted entry's slot.
template <class K, class Hash>
class mruSet {
  public:
    explicit mruSet(size_t limit) : limit_(limit) {}

    size_t Limit() const { return limit_; }
    size_t Size() const { return nodes_.size(); }

    bool Exists(const K& k) const { return find(k) != npos; }

    void Add(const K& k) {
        if (limit_ == 0) return;
        if (uint32_t i = find(k); i != npos) {
            toFront(i);
            return;
        }
        if (nodes_.size() >= limit_) {
            // Reuse the least recently used entry for the new one.
            uint32_t i = tail_;
            unindex(i);
            nodes_[i].key = k;
            index(i);
            toFront(i);
            return;
        }
        if ((nodes_.size() + 1) * 2 > slots_.size()) grow();
        auto i = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back(Node{k, npos, npos});
        index(i);
        linkFront(i);
    }

    void Delete(const K& k) {
        uint32_t i = find(k);
        if (i == npos) return;
        unindex(i);
        unlink(i);
        // Keep the array dense: the last entry moves into the hole.
        auto last = static_cast<uint32_t>(nodes_.size() - 1);
        if (i != last) {
            unindex(last);
            Node moved = nodes_[last];
            nodes_[i] = moved;
            if (moved.prev != npos)
                nodes_[moved.prev].next = i;
            else
                head_ = i;
            if (moved.next != npos)
                nodes_[moved.next].prev = i;
            else
                tail_ = i;
            index(i);
        }
        nodes_.pop_back();
    }

    // Calls f on every entry, most recently used first.
    template <class F>
    void ForEach(F&& f) const {
        for (uint32_t i = head_; i != npos; i = nodes_[i].next) f(nodes_[i].key);
    }

  private:
    static constexpr uint32_t npos = UINT32_MAX;
    struct Node {
        K key;
        uint32_t prev, next;
    };

    size_t slotOf(const K& k) const { return Hash{}(k) & (slots_.size() - 1); }

    uint32_t find(const K& k) const {
        if (slots_.empty()) return npos;
        for (size_t s = slotOf(k);; s = (s + 1) & (slots_.size() - 1)) {
            uint32_t v = slots_[s];
            if (v == 0) return npos;
            if (nodes_[v - 1].key == k) return v - 1;
        }
    }

    void index(uint32_t i) {
        size_t s = slotOf(nodes_[i].key);
        while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
        slots_[s] = i + 1;
    }

    // Removes node i's slot, shifting later slots of its probe run back so that
    // lookups never meet a gap inside a run.
    void unindex(uint32_t i) {
        const size_t mask = slots_.size() - 1;
        size_t s = slotOf(nodes_[i].key);
        while (slots_[s] != i + 1) s = (s + 1) & mask;
        size_t hole = s;
        for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
            size_t home = slotOf(nodes_[slots_[j] - 1].key);
            // Move j into the hole unless its home lies cyclically in (hole, j].
            bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!stays) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = 0;
    }

    void grow() {
        size_t n = slots_.empty() ? 8 : slots_.size() * 2;
        slots_.assign(n, 0);
        for (uint32_t i = 0; i < nodes_.size(); i++) index(i);
    }

    void linkFront(uint32_t i) {
        nodes_[i].prev = npos;
        nodes_[i].next = head_;
        if (head_ != npos) nodes_[head_].prev = i;
        head_ = i;
        if (tail_ == npos) tail_ = i;
    }

    void unlink(uint32_t i) {
        Node& n = nodes_[i];
        if (n.prev != npos)
            nodes_[n.prev].next = n.next;
        else
            head_ = n.next;
        if (n.next != npos)
            nodes_[n.next].prev = n.prev;
        else
            tail_ = n.prev;
        n.prev = n.next = npos;
    }

    void toFront(uint32_t i) {
        if (head_ == i) return;
        unlink(i);
        linkFront(i);
    }

    size_t limit_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> slots_;  // node index + 1; 0 is empty
    uint32_t head_ = npos;         // most recently used
    uint32_t tail_ = npos;         // least recently used
};

}  // namespace peer::internal
