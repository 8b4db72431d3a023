// Helpers shared by the package's tests.
#pragma once

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/io.h"
#include "wire/msgtx.h"

namespace wire::testing {

inline base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

// A stream that is not a BytesReader and hands out at most `step` bytes per read, to
// drive the generic decoding path.
class StreamReader : public base::Reader {
  public:
    explicit StreamReader(base::ByteSpan b, size_t step = 7)
        : data_(b.begin(), b.end()), step_(step) {}
    base::Result<size_t> Read(std::span<uint8_t> p) override {
        if (p.empty()) return size_t{0};
        if (pos_ >= data_.size()) return base::Fail(base::ErrEOF);
        size_t n = std::min({p.size(), data_.size() - pos_, step_});
        std::memcpy(p.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    size_t Pos() const { return pos_; }

  private:
    base::Bytes data_;
    size_t step_;
    size_t pos_ = 0;
};

// A one-input transaction with a plain output and a token output.
inline MsgTx SampleTx() {
    MsgTx tx = NewMsgTx(2);
    chainhash::Hash prev;
    for (size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(i);
    tx.AddTxIn(NewTxIn(NewOutPoint(prev, 3), Hex("483045022100aa")));
    tx.AddTxOut(NewTxOut(5000, Hex("76a914000102030405060708090a0b0c0d0e0f1011121388ac")));
    TxOut tok = NewTxOut(1000, Hex("51"));
    tok.TokenData.CategoryID.fill(0xcc);
    tok.TokenData.BitField = 0x70;
    tok.TokenData.Commitment = Hex("beef");
    tok.TokenData.Amount = 300;
    tx.AddTxOut(tok);
    tx.LockTime = 77;
    return tx;
}

inline base::Bytes Encode(const MsgTx& tx) {
    base::BytesWriter w;
    (void)tx.Serialize(w);
    return w.Take();
}

}  // namespace wire::testing
