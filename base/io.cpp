/*
 * Reads bytes until a buffer is full, from any Reader or straight from a span, and tells a clean
 * end of input from one inside a value.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");

Error ReadFull(Reader& r, std::span<uint8_t> p) {
    size_t got = 0;
    while (got < p.size()) {
        auto n = r.Read(p.subspan(got));
        if (!n) {
            // With 8 bytes wanted, an end after 3 gives ErrUnexpectedEOF, and an end after 0 gives
            // ErrEOF.
            if (n.error() == ErrEOF) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
            return n.error();
        }
        got += *n;
    }
    return {};
}

Result<size_t> BytesReader::Read(std::span<uint8_t> p) {
    // Tested before the end check, so an empty read succeeds even at the end.
    if (p.empty()) return size_t{0};
    if (pos_ >= data_.size()) return Fail(ErrEOF);
    size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
}

Error BytesReader::ReadFull(std::span<uint8_t> p) {
    if (p.empty()) return {};
    size_t left = data_.size() - pos_;
    if (left >= p.size()) {
        std::memcpy(p.data(), data_.data() + pos_, p.size());
        pos_ += p.size();
        return {};
    }
    if (left == 0) return ErrEOF;
    // The short tail is consumed without being copied to p, so later reads report ErrEOF.
    pos_ = data_.size();
    return ErrUnexpectedEOF;
}

}  // namespace base
