// Feeds arbitrary bytes to message reading and to transaction and block decoding.
// The first byte picks the entry point; anything decoded must re-encode to exactly
// the bytes it came from, so a transaction's id is the hash of the bytes received.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/io.h"
#include "chaincfg/chainhash/chainhash.h"
#include "wire/message.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace {

// A stream that hands out a few bytes at a time, like a socket.
class TrickleReader : public base::Reader {
  public:
    // Keeps a view, not a copy, so the bytes must outlive the reader.
    explicit TrickleReader(base::ByteSpan b) : data_(b) {}
    base::Result<size_t> Read(std::span<uint8_t> p) override {
        // Tested before the end of data, so an empty read at the end returns 0 instead of ErrEOF.
        if (p.empty()) return size_t{0};
        if (pos_ >= data_.size()) return base::Fail(base::ErrEOF);
        // At most 13 bytes per call: 30 bytes read into a large buffer arrive as 13, 13 and 4,
        // then ErrEOF. Callers must therefore loop to fill a field.
        size_t n = std::min<size_t>({p.size(), data_.size() - pos_, 13});
        std::copy_n(data_.begin() + pos_, n, p.begin());
        pos_ += n;
        return n;
    }

  private:
    base::ByteSpan data_;
    size_t pos_ = 0;
};

// A trap stops the process in every build, whereas assert disappears under NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Encodes m, compares the result with the bytes it came from, then decodes and encodes once more.
// SerializeSize must agree with the written length both times.
template <class M>
void roundTrip(const M& m, base::ByteSpan from) {
    base::BytesWriter w;
    check(!m.Serialize(w));
    check(static_cast<size_t>(m.SerializeSize()) == w.Size());
    // With both ends given, std::equal also fails on differing lengths.
    check(std::equal(from.begin(), from.end(), w.Data().begin(), w.Data().end()));
    M again;
    base::BytesReader r(w.Data());
    check(!again.Deserialize(r));
    check(r.Remaining() == 0);
    base::BytesWriter w2;
    check(!again.Serialize(w2));
    check(static_cast<size_t>(again.SerializeSize()) == w2.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector byte to read.
    if (size == 0) return 0;
    base::ByteSpan in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            base::BytesReader r(in);
            for (int i = 0; i < 4 && r.Remaining() > 0; ++i) {
                auto res = wire::ReadMessageWithEncodingN(r, wire::ProtocolVersion, wire::MainNet,
                                                          wire::BaseEncoding);
                // A MessageError lets the loop go on to the next message in the same reader; any
                // other error ends it.
                if (res.Err && !res.Err.As<wire::MessageError>()) break;
            }
            TrickleReader tr(in);
            (void)wire::ReadMessageWithEncodingN(tr, wire::ProtocolVersion, wire::MainNet,
                                                 wire::BaseEncoding);
            break;
        }
        case 1: {
            wire::MsgTx tx;
            base::BytesReader r(in);
            if (!tx.Deserialize(r)) {
                // Trailing bytes are allowed: with 100 bytes in and 30 remaining, the first 70 are
                // compared.
                base::ByteSpan used = in.first(in.size() - r.Remaining());
                roundTrip(tx, used);
                check(tx.TxHash() == chainhash::DoubleHashH(used));
            }
            wire::MsgTx viaStream;
            TrickleReader tr(in);
            (void)viaStream.Deserialize(tr);
            break;
        }
        case 2: {
            wire::MsgBlock blk;
            base::BytesReader r(in);
            auto locs = blk.DeserializeTxLoc(r);
            if (locs) {
                // Must hold before the loop, which uses one index for both lists.
                check(locs->size() == blk.Transactions.size());
                auto hashes = blk.TxHashes();
                for (size_t i = 0; i < locs->size(); i++) {
                    // TxStart counts from the start of in, so each slice should be exactly one
                    // transaction's encoding.
                    auto bytes = in.subspan((*locs)[i].TxStart, (*locs)[i].TxLen);
                    check(hashes[i] == chainhash::DoubleHashH(bytes));
                }
            }
            wire::MsgBlock viaStream;
            TrickleReader tr(in);
            if (!viaStream.Deserialize(tr)) {
                // The stream may stop before the end of the input.
                base::BytesWriter w;
                check(!viaStream.Serialize(w));
                roundTrip(viaStream, w.Data());
                // The length is tested first because this form of std::equal would otherwise read
                // past the end of in.
                check(w.Size() <= in.size() &&
                      std::equal(w.Data().begin(), w.Data().end(), in.begin()));
            }
            break;
        }
    }
    return 0;
}
