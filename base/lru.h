// A size-limited least-recently-used cache, safe for concurrent use. Values go in and
// come out as copies, so no caller ever shares the cached value with another.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace base {

// Returned by New for a size of 0: a cache must hold at least one item.
extern const Error ErrLRUSize;
// Returned by Get for a key the cache does not hold.
extern const Error ErrLRUKeyNotFound;

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LRU {
  public:
    // A cache of at most `size` items; a size of 0 fails with ErrLRUSize.
    static Result<std::unique_ptr<LRU>> New(size_t size) {
        if (size == 0) return Fail(ErrLRUSize);
        return std::unique_ptr<LRU>(new LRU(size));
    }

    LRU(const LRU&) = delete;
    LRU& operator=(const LRU&) = delete;

    // Stores `value` under `key` as the most recently used item, replacing any value
    // the key had. When the cache is full, the least recently used item goes.
    void Set(const K& key, V value) {
        std::lock_guard lock(mu_);
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            items_.splice(items_.begin(), items_, it->second);
            return;
        }
        if (index_.size() < size_) {
            items_.emplace_front(key, std::move(value));
            index_.emplace(key, items_.begin());
            return;
        }
        // Full: the oldest item's list node and index node take the new item, so a
        // cache at its size allocates nothing more.
        auto oldest = std::prev(items_.end());
        auto node = index_.extract(oldest->first);
        oldest->first = key;
        oldest->second = std::move(value);
        items_.splice(items_.begin(), items_, oldest);
        node.key() = key;
        index_.insert(std::move(node));
    }

    // A copy of the value under `key`, which becomes the most recently used item;
    // ErrLRUKeyNotFound when the key is not held.
    Result<V> Get(const K& key) {
        std::lock_guard lock(mu_);
        auto it = index_.find(key);
        if (it == index_.end()) return Fail(ErrLRUKeyNotFound);
        items_.splice(items_.begin(), items_, it->second);
        return it->second->second;
    }

    // Drops the item under `key`; false when there was none.
    bool Remove(const K& key) {
        std::lock_guard lock(mu_);
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        items_.erase(it->second);
        index_.erase(it);
        return true;
    }

    // The number of items held.
    size_t Len() const {
        std::lock_guard lock(mu_);
        return index_.size();
    }

    size_t Size() const { return size_; }

  private:
    using Items = std::list<std::pair<K, V>>;

    explicit LRU(size_t size) : size_(size) {}

    const size_t size_;
    mutable std::mutex mu_;
    Items items_;  // most recently used first
    std::unordered_map<K, typename Items::iterator, Hash, Eq> index_;
};

}  // namespace base
