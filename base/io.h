// Readers and writers: small virtual interfaces the codecs speak, and fast concrete
// ones over a byte span and into a vector.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// ErrEOF: no more input ("EOF"). ErrUnexpectedEOF: input ended inside a value.
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to p.size() bytes into p. Returns the count read, at least 1 when p
    // is not empty, or an error (ErrEOF at the end of input) with nothing read.
    virtual Result<size_t> Read(std::span<uint8_t> p) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all of p or fails.
    virtual Error Write(ByteSpan p) = 0;
};

// Fills p completely. Fails with ErrEOF when nothing was read before the end,
// ErrUnexpectedEOF when the end came part way, or the reader's own error.
Error ReadFull(Reader& r, std::span<uint8_t> p);

// A reader over borrowed bytes; the span must outlive it.
class BytesReader final : public Reader {
public:
    explicit BytesReader(ByteSpan data) : data_(data) {}

    Result<size_t> Read(std::span<uint8_t> p) override;

    // Non-virtual fast path with ReadFull's errors.
    Error ReadFull(std::span<uint8_t> p);

    size_t Remaining() const { return data_.size() - pos_; }
    size_t Offset() const { return pos_; }
    ByteSpan Rest() const { return data_.subspan(pos_); }
    // Moves forward by n bytes (n <= Remaining()).
    void Skip(size_t n) { pos_ += n; }

private:
    ByteSpan data_;
    size_t pos_ = 0;
};

// A writer that appends to an owned vector.
class BytesWriter final : public Writer {
public:
    BytesWriter() = default;
    explicit BytesWriter(size_t reserve) { buf_.reserve(reserve); }

    Error Write(ByteSpan p) override {
        buf_.insert(buf_.end(), p.begin(), p.end());
        return {};
    }
    void WriteByte(uint8_t b) { buf_.push_back(b); }

    const Bytes& Data() const { return buf_; }
    Bytes Take() { return std::move(buf_); }
    size_t Size() const { return buf_.size(); }

private:
    Bytes buf_;
};

}  // namespace base
