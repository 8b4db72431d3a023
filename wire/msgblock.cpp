/*
 * Decodes and encodes whole blocks: header, transaction count, then the transactions in order. The
 * decoding overloads all lead to decodeBlock, which is compiled once for in-memory readers and
 * once for general ones. The in-memory form knows how many bytes are left, so it can reject
 * impossible counts early, reserve exactly and record where each transaction lies. The general
 * form caps its first reservation instead.
 */
#include "wire/msgblock.h"

#include <fmt/format.h>

#include <algorithm>

#include "wire/common.h"
#include "wire/error.h"

namespace wire {

uint32_t maxTxPerBlock() { return Ebs() / 10 + 1; }

namespace {

// Upper bound on the slots reserved before a stream has delivered any transaction; longer lists
// grow as they are read.
constexpr size_t kMaxStreamReserve = 4096;

base::Error tooManyTxs(const char* func, uint64_t count, uint64_t max) {
    return messageError(
        func,
        fmt::format("too many transactions to fit into a block [count {}, max {}]", count, max));
}

// Reads header and count; a count that the bytes left could not hold is refused.
template <class R>
base::Result<uint64_t> readHeaderAndCount(R& r, uint32_t pver, BlockHeader& h, const char* func) {
    if (auto err = readBlockHeader(r, pver, h)) return base::Fail(err);
    auto count = ReadVarInt(r, pver);
    if (!count) return base::Fail(count.error());
    uint64_t max = maxTxPerBlock();
    if (*count > max) return base::Fail(tooManyTxs(func, *count, max));
    if constexpr (std::is_same_v<R, base::BytesReader>) {
        // Dividing the bytes left, rather than multiplying the count, cannot overflow.
        if (*count > r.Remaining() / minTxPayload) {
            // More than the bytes left can hold: read into one scratch record until the
            // input runs out, so the error is the reader's own, as for a stream.
            MsgTx scratch;
            // Leaves only through a decoding error, so the count is not returned from here and
            // nothing is reserved for it.
            for (;;) {
                if (auto err = scratch.VornDecode(r, pver, BaseEncoding)) return base::Fail(err);
            }
        }
    }
    return *count;
}

// With locs (in memory only), each transaction's place is recorded as it is read.
template <class R>
base::Error decodeBlock(MsgBlock& b, R& r, uint32_t pver, MessageEncoding enc,
                        const char* func = "MsgBlock.VornDecode",
                        std::vector<TxLoc>* locs = nullptr) {
    size_t start = 0;
    // The reader may already stand past other data; offsets are taken relative to this point.
    if constexpr (std::is_same_v<R, base::BytesReader>) start = r.Offset();
    auto count = readHeaderAndCount(r, pver, b.Header, func);
    if (!count) return count.error();
    // Reached only after header and count are accepted. On an earlier failure the old transactions
    // remain, though Header may have changed.
    b.Transactions.clear();
    if constexpr (std::is_same_v<R, base::BytesReader>) {
        // Reserving the full count is bounded here, because readHeaderAndCount has checked it
        // against the bytes left.
        b.Transactions.reserve(*count);
        // Replaces whatever the caller's vector held; after a failure, entries not reached are
        // still zero.
        if (locs) locs->assign(*count, TxLoc{});
    } else {
        b.Transactions.reserve(std::min<uint64_t>(*count, kMaxStreamReserve));
    }
    for (uint64_t i = 0; i < *count; ++i) {
        auto tx = std::make_shared<MsgTx>();
        if constexpr (std::is_same_v<R, base::BytesReader>) {
            if (locs) (*locs)[i].TxStart = static_cast<ptrdiff_t>(r.Offset() - start);
        }
        if (auto err = tx->VornDecode(r, pver, enc)) return err;
        b.Transactions.push_back(std::move(tx));
        if constexpr (std::is_same_v<R, base::BytesReader>) {
            // The end offset less the recorded start: a transaction read from 81 to 181 gets
            // length 100.
            if (locs) {
                (*locs)[i].TxLen = static_cast<ptrdiff_t>(r.Offset() - start) - (*locs)[i].TxStart;
            }
        }
    }
    return {};
}

}  // namespace

MsgBlock NewMsgBlock(const BlockHeader& header) {
    MsgBlock b;
    b.Header = header;
    b.Transactions.reserve(defaultTransactionAlloc);
    return b;
}

void MsgBlock::ClearTransactions() {
    // Drops this block's references only; a transaction shared with another holder lives on.
    Transactions = {};
    Transactions.reserve(defaultTransactionAlloc);
}

base::Error MsgBlock::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) {
    // A caller holding only a base::Reader still gets the in-memory path when the object is a
    // BytesReader.
    if (auto* br = dynamic_cast<base::BytesReader*>(&r)) return decodeBlock(*this, *br, pver, enc);
    return decodeBlock(*this, r, pver, enc);
}

base::Error MsgBlock::VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding enc) {
    return decodeBlock(*this, r, pver, enc);
}

base::Error MsgBlock::VornDecode(base::BytesReader& r, uint32_t pver, MessageEncoding enc,
                                 std::vector<TxLoc>& locs) {
    return decodeBlock(*this, r, pver, enc, "MsgBlock.VornDecode", &locs);
}

base::Result<std::vector<TxLoc>> MsgBlock::DeserializeTxLoc(base::BytesReader& r) {
    std::vector<TxLoc> locs;
    // Passes its own name so that a count error reports this method and not VornDecode.
    if (auto err = decodeBlock(*this, r, 0, BaseEncoding, "MsgBlock.DeserializeTxLoc", &locs)) {
        return base::Fail(err);
    }
    return locs;
}

base::Error MsgBlock::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const {
    if (auto err = writeBlockHeader(w, pver, Header)) return err;
    if (auto err = WriteVarInt(w, pver, Transactions.size())) return err;
    // Every pointer is dereferenced, so the list must hold no null entries.
    for (const auto& tx : Transactions) {
        if (auto err = tx->VornEncode(w, pver, enc)) return err;
    }
    return {};
}

int MsgBlock::SerializeSize() const {
    // The count's own width varies: one byte up to 252, three from 253.
    int n = static_cast<int>(blockHeaderLen) + VarIntSerializeSize(Transactions.size());
    for (const auto& tx : Transactions) n += tx->SerializeSize();
    return n;
}

uint32_t MsgBlock::MaxPayloadLength(uint32_t) const { return Ebs(); }

std::vector<chainhash::Hash> MsgBlock::TxHashes() const {
    std::vector<chainhash::Hash> hashes;
    hashes.reserve(Transactions.size());
    for (const auto& tx : Transactions) hashes.push_back(tx->TxHash());
    return hashes;
}

}  // namespace wire
