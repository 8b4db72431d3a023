// The bytes of a transaction script (an input's unlocking script, an output's locking
// script). It behaves like base::Bytes (a contiguous, owned byte sequence) but keeps
// up to 28 bytes inside the object, so the common locking scripts (pay-to-public-key-
// hash, pay-to-script-hash) take no allocation of their own when a block is decoded.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

namespace wire {

// Owns its bytes in one of two layouts within the same 32 bytes, told apart by the top bit of the
// size word. Growing past 28 bytes moves the contents to the heap, and shrinking never moves them
// back. As with a vector, growth invalidates pointers and iterators; here a move does so too for
// inline contents, since those live in the object itself.
class Script {
  public:
    using value_type = uint8_t;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = uint8_t&;
    using const_reference = const uint8_t&;
    using pointer = uint8_t*;
    using const_pointer = const uint8_t*;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // Bytes held inside the object; longer scripts live on the heap.
    static constexpr size_t kInline = 28;

    // All of it zeroed, not only the size: the heap fields are read only with the
    // heap bit set, which some compilers cannot prove and warn of.
    Script() noexcept : raw_{} {}
    // Delegating to the default constructor gives assign a valid empty script to work on, and
    // means the destructor runs if assign throws.
    Script(std::initializer_list<uint8_t> il) : Script() { assign(il.begin(), il.end()); }
    Script(const std::vector<uint8_t>& v) : Script() { assign(v.begin(), v.end()); }
    explicit Script(std::span<const uint8_t> s) : Script() { assign(s.begin(), s.end()); }
    Script(size_t n, uint8_t value) : Script() { assign(n, value); }
    // The iterator_category test keeps a pair of integers out, so Script(5, 1) reaches the
    // count-and-value constructor.
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    Script(It first, It last) : Script() {
        assign(first, last);
    }
    Script(const Script& o) : Script() { assign(o.begin(), o.end()); }
    Script(Script&& o) noexcept : Script() { steal(o); }
    ~Script() { release(); }

    Script& operator=(const Script& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    Script& operator=(Script&& o) noexcept {
        if (this != &o) {
            // The old buffer must go before steal overwrites the only pointer to it. The self
            // check above matters because a self-move would otherwise free the buffer it is about
            // to keep.
            release();
            steal(o);
        }
        return *this;
    }
    Script& operator=(const std::vector<uint8_t>& v) {
        assign(v.begin(), v.end());
        return *this;
    }
    Script& operator=(std::initializer_list<uint8_t> il) {
        assign(il.begin(), il.end());
        return *this;
    }

    void assign(size_t n, uint8_t value) {
        uint8_t* p = prepare(n);
        if (n != 0) std::memset(p, value, n);
    }
    template <class It>
    void assign(It first, It last) {
        // Random access gives the length up front, so there is at most one allocation; other
        // iterators are appended byte by byte.
        if constexpr (std::is_base_of_v<std::random_access_iterator_tag,
                                        typename std::iterator_traits<It>::iterator_category>) {
            size_t n = static_cast<size_t>(last - first);
            // The source may lie inside this script; copy it out first then.
            if (n != 0 && overlaps(&*first)) {
                Script tmp(first, last);
                *this = std::move(tmp);
                return;
            }
            uint8_t* p = prepare(n);
            std::copy(first, last, p);
        } else {
            clear();
            for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
        }
    }
    void assign(std::initializer_list<uint8_t> il) { assign(il.begin(), il.end()); }

    uint8_t* data() noexcept { return dataPtr(); }
    const uint8_t* data() const noexcept { return dataPtr(); }
    size_t size() const noexcept { return sizeOf(); }
    bool empty() const noexcept { return sizeOf() == 0; }
    size_t capacity() const noexcept { return capacityOf(); }
    // The size has 31 bits, as the top bit of its word marks the heap layout.
    static constexpr size_t max_size() noexcept { return 0x7fffffff; }

    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    // Unchecked, like front and back; at is the form that throws.
    uint8_t& operator[](size_t i) noexcept { return data()[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return data()[i]; }
    uint8_t& at(size_t i) {
        if (i >= size()) throw std::out_of_range("wire::Script::at");
        return data()[i];
    }
    const uint8_t& at(size_t i) const {
        if (i >= size()) throw std::out_of_range("wire::Script::at");
        return data()[i];
    }
    uint8_t& front() noexcept { return data()[0]; }
    const uint8_t& front() const noexcept { return data()[0]; }
    uint8_t& back() noexcept { return data()[size() - 1]; }
    const uint8_t& back() const noexcept { return data()[size() - 1]; }

    // Keeps the heap buffer and its capacity for reuse.
    void clear() noexcept { setSize(0); }
    void reserve(size_t n) {
        if (n > capacity()) grow(n);
    }
    // Does nothing, so a script that once grew keeps its heap buffer even when it would fit
    // inline.
    void shrink_to_fit() {}
    void resize(size_t n, uint8_t value = 0) {
        size_t old = size();
        if (n > capacity()) grow(n);
        // Only the bytes past the old size are filled. Shrinking just lowers the size.
        if (n > old) std::memset(data() + old, value, n - old);
        setSize(n);
    }
    // The byte is taken by value, so pushing one of the script's own bytes still works when grow
    // frees the old buffer.
    void push_back(uint8_t b) {
        size_t n = size();
        if (n == capacity()) grow(n + 1);
        data()[n] = b;
        setSize(n + 1);
    }
    // Needs a non-empty script: the size would wrap below zero.
    void pop_back() noexcept { setSize(size() - 1); }

    iterator insert(const_iterator pos, uint8_t b) { return insert(pos, size_t{1}, b); }
    iterator insert(const_iterator pos, size_t count, uint8_t b) {
        // Kept as an index, because growing in openGap would leave pos pointing into the old
        // buffer.
        size_t at = static_cast<size_t>(pos - begin());
        uint8_t* p = openGap(at, count);
        if (count != 0) std::memset(p, b, count);
        return p;
    }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last) {
        size_t at = static_cast<size_t>(pos - begin());
        // Copy first: the source may be this script, which the gap moves.
        std::vector<uint8_t> src(first, last);
        uint8_t* p = openGap(at, src.size());
        if (!src.empty()) std::memcpy(p, src.data(), src.size());
        return p;
    }
    iterator insert(const_iterator pos, std::initializer_list<uint8_t> il) {
        return insert(pos, il.begin(), il.end());
    }
    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        size_t at = static_cast<size_t>(first - begin());
        size_t count = static_cast<size_t>(last - first);
        size_t n = size();
        uint8_t* d = data();
        // Closes the hole by moving the tail down; the ranges may overlap, hence memmove. With 5
        // bytes, erasing 2 at index 1 moves the last 2 from index 3 to index 1.
        if (n > at + count) std::memmove(d + at, d + at + count, n - at - count);
        setSize(n - count);
        return data() + at;
    }
    void swap(Script& o) noexcept {
        // Three moves of the 32-byte object, with no allocation.
        Script tmp(std::move(o));
        o = std::move(*this);
        *this = std::move(tmp);
    }

    // A copy as an ordinary byte vector.
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(begin(), end()); }

    friend bool operator==(const Script& a, const Script& b) noexcept { return eq(a, b); }
    friend bool operator==(const Script& a, const std::vector<uint8_t>& b) noexcept {
        return eq(a, b);
    }
    // Lexicographic by unsigned byte, a prefix coming first: 51 sorts before 51 00, and 51 ff
    // before 52.
    friend std::strong_ordering operator<=>(const Script& a, const Script& b) noexcept {
        return cmp(a, b);
    }
    friend std::strong_ordering operator<=>(const Script& a,
                                            const std::vector<uint8_t>& b) noexcept {
        return cmp(a, b);
    }

  private:
    // 32 bytes: inline, the bytes at 0..27; on the heap, the pointer at 0 and the
    // capacity at 8. The size is at 28 either way, its top bit telling which.
    static constexpr uint32_t kHeapBit = 0x80000000u;
    static constexpr size_t kSizeAt = 28, kCapAt = 8;

    // Copied out with memcpy because the storage is a plain byte array that holds different things
    // in each layout.
    uint32_t word(size_t at) const noexcept {
        uint32_t v;
        std::memcpy(&v, raw_ + at, 4);
        return v;
    }
    void setWord(size_t at, uint32_t v) noexcept { std::memcpy(raw_ + at, &v, 4); }
    // Valid only with the heap bit set; inline, these bytes are script contents.
    uint8_t* ptr() const noexcept {
        uint8_t* p;
        std::memcpy(&p, raw_, sizeof(p));
        return p;
    }
    bool heap() const noexcept { return (word(kSizeAt) & kHeapBit) != 0; }
    uint8_t* dataPtr() noexcept { return heap() ? ptr() : raw_; }
    const uint8_t* dataPtr() const noexcept { return heap() ? ptr() : raw_; }
    size_t sizeOf() const noexcept { return word(kSizeAt) & ~kHeapBit; }
    size_t capacityOf() const noexcept { return heap() ? word(kCapAt) : kInline; }
    void setSize(size_t n) noexcept {
        // Carries the heap bit over, so a size change never switches layout.
        setWord(kSizeAt, static_cast<uint32_t>(n) | (word(kSizeAt) & kHeapBit));
    }
    bool overlaps(const void* p) const noexcept {
        auto* b = static_cast<const uint8_t*>(p);
        // Tests against the whole capacity, not just the size, so a pointer into the spare room
        // counts as inside too.
        return b >= dataPtr() && b < dataPtr() + capacityOf();
    }
    // Room for exactly n bytes (contents discarded), size set to n.
    uint8_t* prepare(size_t n) {
        if (n > capacityOf()) {
            release();
            // Back to an empty inline script before growing. Otherwise grow would copy from the
            // buffer just freed and then free it again. If the allocation throws, the script is
            // left empty.
            setWord(kSizeAt, 0);
            grow(n);
        }
        setSize(n);
        return dataPtr();
    }
    // Moves to a heap buffer of at least n bytes, keeping the contents.
    void grow(size_t n) {
        if (n > max_size()) throw std::length_error("wire::Script too long");
        // Doubles so that repeated push_back stays cheap: the 29th byte moves 28 inline bytes to a
        // buffer of 56, and the 57th makes it 112. A larger request gets exactly what it asks for.
        size_t cap = std::max(n, std::min<size_t>(max_size(), capacityOf() * 2));
        // Allocated before anything changes, so a throw here leaves the script as it was.
        auto* p = new uint8_t[cap];
        size_t keep = sizeOf();
        // Must come before the pointer is stored, which overwrites the first inline bytes.
        if (keep != 0) std::memcpy(p, dataPtr(), keep);
        release();
        std::memcpy(raw_, &p, sizeof(p));
        setWord(kCapAt, static_cast<uint32_t>(cap));
        setWord(kSizeAt, static_cast<uint32_t>(keep) | kHeapBit);
    }
    // Opens count uninitialized bytes at index at, which must not exceed the size, and returns
    // their start; the caller fills them.
    uint8_t* openGap(size_t at, size_t count) {
        size_t n = sizeOf();
        if (n + count > capacityOf()) grow(n + count);
        uint8_t* d = dataPtr();
        if (n > at) std::memmove(d + at + count, d + at, n - at);
        setSize(n + count);
        return d + at;
    }
    // Leaves the stale pointer and heap bit in place, so unless the object is being destroyed the
    // caller must overwrite them at once.
    void release() noexcept {
        if (heap()) delete[] ptr();
    }
    void steal(Script& o) noexcept {
        // One copy serves both layouts, taking either the bytes or the pointer. Anything this
        // script owned must already be released.
        std::memcpy(raw_, o.raw_, sizeof(raw_));
        // Clears the heap bit along with the size, so the source becomes an empty inline script
        // and will not free the buffer it gave away.
        o.setWord(kSizeAt, 0);
    }
    template <class B>
    static bool eq(const Script& a, const B& b) noexcept {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    template <class B>
    static std::strong_ordering cmp(const Script& a, const B& b) noexcept {
        size_t n = std::min(a.size(), b.size());
        // An empty vector may have a null data pointer, so memcmp is not called for zero bytes.
        int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
        if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        return a.size() <=> b.size();
    }

    // Aligned for the pointer kept at its start in the heap layout.
    alignas(8) uint8_t raw_[32];
};

// 28 inline bytes and the 4-byte size word fill it exactly; a new member would break this.
static_assert(sizeof(Script) == 32);

}  // namespace wire
