/*
 * Answers an address search in two stages: it gathers one page of transactions from the memory
 * pool and the address index, then renders the page as hex strings or as decoded objects. Skip and
 * count run over both sources as if they were one list, with the pool ahead of the blocks in
 * reverse order and behind them otherwise. The source read second is asked just for what the first
 * left over, so the running totals must be updated between the two reads. The optional address
 * filter narrows the inputs shown for a transaction and does not take transactions off the page.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/chain.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "txscript/opcode.h"
#include "txscript/standard.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/address.h"
#include "vornutil/amount.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

namespace {

using addrSet = std::set<std::string, std::less<>>;

// One found transaction: stored bytes with their block, or a pool transaction.
struct retrievedTx {
    // A null tx marks an entry from the index, which carries txBytes and blkHash; a set tx marks a
    // pool entry, whose bytes are empty and which has no block.
    base::Bytes txBytes;
    std::optional<chainhash::Hash> blkHash;
    std::shared_ptr<vornutil::Tx> tx;
};

// The index breaks ties between equal hashes, so outputs 0 and 1 of one transaction are two keys
// in the map.
struct outpointLess {
    bool operator()(const wire::OutPoint& a, const wire::OutPoint& b) const {
        int c = a.Hash.Compare(b.Hash);
        return c != 0 ? c < 0 : a.Index < b.Index;
    }
};
using prevOutMap = std::map<wire::OutPoint, wire::TxOut, outpointLess>;

// The size test comes first, so TxIn[0] is not read when there are no inputs.
bool isCoinBase(const wire::MsgTx& tx) {
    return tx.TxIn.size() == 1 && tx.TxIn[0].PreviousOutPoint.Index == 0xffffffff &&
           tx.TxIn[0].PreviousOutPoint.Hash == chainhash::Hash{};
}

// Returns the slice together with the number of entries passed over, which the caller subtracts
// from the skip meant for the other source. With 5 entries, skip 2 and 10 requested, it gives
// entries 2 to 4 and the number 2; with skip 7 it gives nothing and the number 5.
std::pair<std::vector<std::shared_ptr<vornutil::Tx>>, uint32_t> fetchMempoolTxnsForAddress(
    rpcServer& s, const vornutil::Address& addr, uint32_t skip, uint32_t requested) {
    auto all = s.Config().AddrIndex->UnconfirmedTxnsForAddress(addr);
    const uint64_t available = all.size();
    if (skip > available) return {{}, static_cast<uint32_t>(available)};
    // Added in 64 bits, because skip plus a count near the 32-bit limit would wrap and put the end
    // before the start.
    uint64_t end = std::min<uint64_t>(uint64_t(skip) + requested, available);
    return {{all.begin() + skip, all.begin() + static_cast<ptrdiff_t>(end)}, skip};
}

rpcReply noTxInfo(const chainhash::Hash& h) {
    return rpcFail(zoltjson::ErrRPCNoTxInfo,
                   fmt::format("No information available about transaction {}", h.String()));
}

// The outputs the transaction's inputs spend, from the pool or the stored blocks.
base::Result<prevOutMap> fetchInputTxos(rpcServer& s, const wire::MsgTx& tx) {
    // Resolves the inputs in order and gives up at the first one it cannot resolve, so a caller
    // gets a full map or an error. The pool is asked before the index because an unconfirmed
    // parent is in no block yet.
    const auto& cfg = s.Config();
    prevOutMap out;
    auto fail = [](rpcReply r) { return base::Fail(r.err); };
    auto missing = [&](const wire::OutPoint& origin, size_t i) {
        return fail(
            rpcInternal(fmt::format("unable to find output {} referenced from transaction {}:{}",
                                    origin.String(), tx.TxHash().String(), i),
                        ""));
    };
    for (size_t i = 0; i < tx.TxIn.size(); i++) {
        const auto& origin = tx.TxIn[i].PreviousOutPoint;
        if (cfg.TxMemPool) {
            if (auto ptx = cfg.TxMemPool->FetchTransaction(origin.Hash)) {
                const auto& outs = (*ptx)->MsgTx()->TxOut;
                // The index comes from the spending transaction, so it has to be checked against
                // the parent before it is used.
                if (origin.Index >= outs.size()) return missing(origin, i);
                out[origin] = outs[origin.Index];
                continue;
            }
        }
        auto region = cfg.TxIndex->TxBlockRegion(origin.Hash);
        if (!region)
            return fail(
                rpcInternal(region.error().Message(), "Failed to retrieve transaction location"));
        // Two layers are unwrapped here: the outer one tells whether the lookup worked, the inner
        // one whether the index knows the hash.
        if (!*region) return fail(noTxInfo(origin.Hash));
        base::Bytes bytes;
        // The bytes are moved to a variable outside the lambda because they are decoded after the
        // database view has ended. A failed read is answered like an unknown hash.
        auto err = cfg.DB->View([&](database::Tx& dbTx) -> base::Error {
            auto b = dbTx.FetchBlockRegion(**region);
            if (!b) return b.error();
            bytes = std::move(*b);
            return {};
        });
        if (err) return fail(noTxInfo(origin.Hash));
        wire::MsgTx prev;
        base::BytesReader r(bytes);
        if (auto derr = prev.Deserialize(r))
            return fail(rpcInternal(derr.Message(), "Failed to deserialize transaction"));
        if (origin.Index >= prev.TxOut.size()) return missing(origin, i);
        out[origin] = prev.TxOut[origin.Index];
    }
    return out;
}

// A script that cannot be parsed yields an empty list, which no filter entry can match.
std::vector<std::string> encodedAddrs(base::ByteSpan script, const chaincfg::Params& params) {
    std::vector<std::string> out;
    auto pk = txscript::ExtractPkScriptAddrs(script, params);
    if (pk)
        for (const auto& a : pk->Addresses) out.push_back(a->EncodeAddress());
    return out;
}

// The list can be unset or merely empty, and the two differ: a coinbase under a filter leaves it
// unset, while an ordinary transaction whose inputs all miss the filter gets a list with no
// elements.
base::Result<zoltjson::List<zoltjson::VinPrevOut>> createVinListPrevOut(
    rpcServer& s, const wire::MsgTx& tx, const chaincfg::Params& params, bool vinExtra,
    const addrSet& filter) {
    zoltjson::List<zoltjson::VinPrevOut> list;
    if (isCoinBase(tx)) {
        if (!filter.empty()) return list;
        zoltjson::VinPrevOut v;
        v.Coinbase = base::HexEncode(tx.TxIn[0].SignatureScript);
        v.Sequence = tx.TxIn[0].Sequence;
        list.emplace().push_back(std::move(v));
        return list;
    }
    // Stays unset when neither the extra data nor a filter is wanted, which spares the lookup of
    // parent transactions.
    std::optional<prevOutMap> prev;
    if (vinExtra || !filter.empty()) {
        auto m = fetchInputTxos(s, tx);
        if (!m) return base::Fail(m.error());
        prev = std::move(*m);
    }
    auto& vins = list.emplace();
    for (const auto& in : tx.TxIn) {
        zoltjson::VinPrevOut v;
        v.Txid = in.PreviousOutPoint.Hash.String();
        v.Vout = in.PreviousOutPoint.Index;
        v.Sequence = in.Sequence;
        v.ScriptSig = zoltjson::ScriptSig{txscript::DisasmString(in.SignatureScript),
                                          base::HexEncode(in.SignatureScript)};
        // Without a filter the input is listed at once; with one it waits for the match below.
        // Both ways it is the last element by the time its PrevOut is filled in through back().
        if (filter.empty()) vins.push_back(v);
        if (!prev) continue;
        auto it = prev->find(in.PreviousOutPoint);
        if (it == prev->end()) continue;
        auto addrs = encodedAddrs(it->second.PkScript, params);
        // One matching address is enough. With a filter of A, an output that pays A and B passes,
        // and both addresses are then shown.
        bool pass = filter.empty();
        for (const auto& a : addrs)
            if (filter.contains(a)) pass = true;
        if (!pass) continue;
        if (!filter.empty()) vins.push_back(v);
        if (vinExtra)
            vins.back().PrevOut =
                zoltjson::PrevOut{addrs, vornutil::Amount(it->second.Value).ToBCH()};
    }
    return list;
}

}  // namespace

rpcReply handleSearchRawTransactions(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::SearchRawTransactionsCmd>();
    const auto& cfg = s.Config();
    const auto& params = *cfg.ChainParams;
    if (!cfg.AddrIndex)
        return rpcFail(zoltjson::ErrRPCMisc, "Address index must be enabled (--addrindex)");
    const bool vinExtra = c.VinExtra && *c.VinExtra != 0;
    if (vinExtra && !cfg.TxIndex)
        return rpcFail(zoltjson::ErrRPCMisc, "Transaction index must be enabled (--txindex)");
    auto addr = vornutil::DecodeAddress(c.Address, params);
    if (!addr)
        return rpcFail(zoltjson::ErrRPCInvalidAddressOrKey,
                       "Invalid address or key: " + addr.error().Message());
    // The page grows with what is found; the count itself reserves nothing.
    uint32_t count = 100;
    // A missing count means 100 and a negative one means 1, so -5 asks for a single entry. Zero
    // ends the call below with an empty reply, unlike a search that finds nothing, which is an
    // error.
    if (c.Count) count = *c.Count < 0 ? 1 : static_cast<uint32_t>(*c.Count);
    if (count == 0) return {};
    uint32_t skip = 0;
    if (c.Skip) skip = *c.Skip < 0 ? 0 : static_cast<uint32_t>(*c.Skip);
    const bool reverse = c.Reverse && *c.Reverse;

    // Total passed over in both sources so far; remainingSkip() measures the requested skip
    // against it.
    uint32_t skipped = 0;
    std::vector<retrievedTx> page;
    // Must run while the page holds no more than count entries, or the unsigned subtraction would
    // wrap.
    auto addPool = [&](uint32_t from) {
        auto [txs, n] =
            fetchMempoolTxnsForAddress(s, **addr, from, count - static_cast<uint32_t>(page.size()));
        skipped += n;
        for (auto& t : txs) page.push_back(retrievedTx{{}, std::nullopt, std::move(t)});
    };
    // With skip 10 and 4 pool entries in reverse order, the pool uses up 4 and the index is asked
    // to skip 6.
    auto remainingSkip = [&] { return skip > skipped ? skip - skipped : 0u; };
    if (reverse) addPool(skip);
    if (page.size() < count) {
        auto err = cfg.DB->View([&](database::Tx& dbTx) -> base::Error {
            // Locations and bytes are read inside one database transaction, so both come from the
            // same state.
            auto regions = cfg.AddrIndex->TxRegionsForAddress(
                dbTx, **addr, remainingSkip(), count - static_cast<uint32_t>(page.size()), reverse);
            if (!regions) return regions.error();
            auto bytes = dbTx.FetchBlockRegions(regions->Regions);
            if (!bytes) return bytes.error();
            // Bytes and regions are paired by position; the region supplies the block hash that
            // the raw bytes lack.
            for (size_t i = 0; i < bytes->size(); i++)
                page.push_back(
                    retrievedTx{std::move((*bytes)[i]), regions->Regions[i].Hash, nullptr});
            skipped += regions->Skipped;
            return {};
        });
        if (err) return rpcInternal(err.Message(), "Failed to load address index entries");
    }
    // In forward order the index has already added its share to skipped, so the pool passes over
    // just the rest.
    if (!reverse && page.size() < count) addPool(remainingSkip());
    if (page.empty())
        return rpcFail(zoltjson::ErrRPCNoTxInfo, "No information available about address");

    std::vector<std::string> hexes;
    hexes.reserve(page.size());
    for (const auto& e : page) {
        // Stored bytes are already serialized and need no decoding, while a pool transaction has
        // to be serialized first.
        if (!e.tx) {
            hexes.push_back(base::HexEncode(e.txBytes));
            continue;
        }
        auto hex = messageToHex(*e.tx->MsgTx());
        if (!hex) return {{}, hex.error()};
        hexes.push_back(std::move(*hex));
    }
    // Hex alone is returned just for an explicit zero; a request without the flag gets decoded
    // objects.
    if (c.Verbose && static_cast<int>(*c.Verbose) == 0)
        return {rpcResult::Of(std::move(hexes)), {}};

    addrSet filter;
    if (c.FilterAddrs) filter.insert(c.FilterAddrs->begin(), c.FilterAddrs->end());
    // Taken once before the loop, so the confirmations on one page are counted from the same tip.
    auto best = cfg.Chain->BestSnapshot();
    std::vector<zoltjson::SearchRawTransactionsResult> out;
    out.reserve(page.size());
    for (size_t i = 0; i < page.size(); i++) {
        const auto& e = page[i];
        // Holds the parsed form of a stored entry for this pass; a pool entry is used where it
        // lies, through the pointer.
        wire::MsgTx decoded;
        const wire::MsgTx* tx = nullptr;
        if (e.tx) {
            tx = e.tx->MsgTx().get();
        } else {
            base::BytesReader r(e.txBytes);
            if (auto derr = decoded.Deserialize(r))
                return rpcInternal(derr.Message(), "Failed to deserialize transaction");
            tx = &decoded;
        }
        zoltjson::SearchRawTransactionsResult r;
        r.Hex = std::move(hexes[i]);
        r.Txid = tx->TxHash().String();
        auto vin = createVinListPrevOut(s, *tx, params, vinExtra, filter);
        if (!vin) return {{}, vin.error()};
        r.Vin = std::move(*vin);
        r.Vout.emplace(createVoutList(*tx, params, &filter));
        r.Version = tx->Version;
        r.LockTime = tx->LockTime;
        // Pool entries skip this block and keep the default block hash, times and confirmations.
        if (e.blkHash) {
            auto hdr = cfg.Chain->HeaderByHash(*e.blkHash);
            if (!hdr) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
            auto height = cfg.Chain->BlockHeightByHash(*e.blkHash);
            if (!height)
                return rpcInternal(height.error().Message(), "Failed to obtain block height");
            r.BlockHash = e.blkHash->String();
            r.Time = hdr->Timestamp.time_since_epoch().count();
            r.Blocktime = r.Time;
            // The containing block counts as the first confirmation: with the tip at 100 and the
            // block at 98 the result is 3.
            r.Confirmations = static_cast<uint64_t>(1 + int64_t(best->Height) - *height);
        }
        out.push_back(std::move(r));
    }
    return {rpcResult::Of(std::move(out)), {}};
}

}  // namespace vornd::rpc
