/*
 * Answers the RPC calls that read the block chain: blocks, headers, hashes, the current tip,
 * difficulty, soft fork state and header location. Handlers turn the caller's text into hashes or
 * heights, query the chain, database or sync manager, and map failures to RPC errors. Verbose
 * getblock replies are split in two: the members fixed by the block hash are encoded once and kept
 * in the server's BlockParts, while confirmations, height and next hash are worked out anew for
 * each call by verboseBlock. keptGetBlock answers from those kept parts alone, and handleGetBlock
 * fills them after reading and decoding a block.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/chain.h"
#include "blockchain/thresholdstate.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/error.h"
#include "database/interface.h"
#include "vornd/rpc/rpcserverdifficulty.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/block.h"
#include "wire/msgblock.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

namespace {

// Leaves the result half empty and sets the error half, built from the very text that failed to
// parse.
rpcReply hexError(std::string_view text) {
    return {{}, zoltjson::AsError(rpcDecodeHexError(text))};
}

// "20000000"; a negative version keeps its sign before 7 digits.
std::string versionHex(int32_t v) {
    // Widened to 64 bits because negating the lowest int32_t would overflow. Seven digits is a
    // minimum: -1 gives "-0000001", while -2147483648 gives "-80000000".
    if (v < 0) return fmt::format("-{:07x}", -static_cast<int64_t>(v));
    return fmt::format("{:08x}", v);
}

// Encodes one header as hex, using w as scratch space. The writer is replaced on entry, so a
// caller can pass the same one for many headers without earlier bytes leaking into the next
// result.
std::string headerHex(const wire::BlockHeader& h, base::BytesWriter& w) {
    w = base::BytesWriter(wire::blockHeaderLen);
    (void)h.VornEncode(w, 0, wire::BaseEncoding);
    return base::HexEncode(w.Data());
}

}  // namespace

// Names a deployment's threshold state. The caller casts the chain's state to a number, so these
// cases must stay in step with that enum. An unlisted value is not an error: 7 yields the text
// "unknown deployment state 7".
std::string softForkStatus(uint8_t state) {
    switch (state) {
        case 0:
            return "defined";
        case 1:
            return "started";
        case 2:
            return "lockedin";
        case 3:
            return "active";
        case 4:
            return "failed";
    }
    return fmt::format("unknown deployment state {}", state);
}

}  // namespace vornd::rpc

// The parts of getblock's verbose reply that a block hash fixes: the stored size, and
// the encoded members from "version" to "previousblockhash" (the transaction ids among
// them). Built once, then shared read-only by every reply that uses them.
struct vornd::rpc::verboseBlockParts {
    int32_t size = 0;
    std::string fixed;
};

namespace vornd::rpc {

namespace {

// A verbose block reply: what the call fixes around the block's shared parts.
struct verboseBlockReply {
    std::string hash;  // as the caller wrote it
    int64_t confirmations = 0;
    int64_t height = 0;
    // Shared ownership keeps the parts alive until the reply is encoded, even if the server no
    // longer holds them by then.
    std::shared_ptr<const verboseBlockParts> parts;
    std::string next;
};

// The members in GetBlockVerboseResult's order and form.
void zoltEncode(base::JSONWriter& w, const verboseBlockReply& r) {
    // The fixed text is spliced in after "height", so the members written by hand before it must
    // match the record's own order up to "version". A change to that record's leading members has
    // to be repeated here.
    w.BeginObject();
    w.Key("hash");
    w.String(r.hash);
    w.Key("confirmations");
    w.Int(r.confirmations);
    w.Key("strippedsize");
    w.Int(0);
    w.Key("size");
    w.Int(r.parts->size);
    w.Key("height");
    w.Int(r.height);
    // Members, not a value: Raw's separator is the comma between members.
    w.Raw(r.parts->fixed);
    // At the tip there is no next block, so the member is left out rather than written empty.
    if (!r.next.empty()) {
        w.Key("nextblockhash");
        w.String(r.next);
    }
    w.EndObject();
}

// The fixed members of the block's verbose result, cut from the record's own encoding
// so they stay what that encoding writes.
std::shared_ptr<const verboseBlockParts> blockParts(zoltjson::GetBlockVerboseResult r) {
    // These four vary by call or by chain state. They are cleared so that none of them can be
    // frozen into text that later replies reuse.
    r.Hash.clear();
    r.Confirmations = 0;
    r.Height = 0;
    r.NextHash.clear();
    base::JSONWriter w;
    zoltjson::Encode(w, r);
    const std::string& text = w.Str();
    // Nothing before "version" holds text, so its first appearance is the member.
    const size_t from = text.find(",\"version\":") + 1;
    auto p = std::make_shared<verboseBlockParts>();
    p->size = r.Size;
    // Drops the object's closing brace as well. With 100 characters of text and from at 60, 39 are
    // copied, positions 60 to 98, and the brace at 99 stays behind.
    p->fixed = text.substr(from, text.size() - 1 - from);
    return p;
}

}  // namespace

namespace {

// What a call adds to a block's parts: where the block stands in the chain now.
rpcReply verboseBlock(rpcServer& s, const std::string& asked, const chainhash::Hash& hash,
                      std::shared_ptr<const verboseBlockParts> parts) {
    const auto& cfg = s.Config();
    auto height = cfg.Chain->BlockHeightByHash(hash);
    if (!height) return rpcInternal(height.error().Message(), "Failed to obtain block height");
    auto best = cfg.Chain->BestSnapshot();
    verboseBlockReply r;
    // One snapshot serves both the next hash and the confirmations, so the two agree on where the
    // tip is. For the tip itself next stays empty.
    if (*height < best->Height) {
        auto n = cfg.Chain->BlockHashByHeight(*height + 1);
        if (!n) return rpcInternal(n.error().Message(), "No next block");
        r.next = n->String();
    }
    r.hash = asked;
    // The block counts as its own first confirmation: height 98 under a tip at 100 gives 3, and
    // the tip gives 1.
    r.confirmations = int64_t(best->Height) - *height + 1;
    r.height = *height;
    r.parts = std::move(parts);
    return {rpcResult::Of(std::move(r)), {}};
}

}  // namespace

// Answers getblock only when the verbose parts are already kept, without reading the block from
// the database. An empty return means "not answered here", not failure. It covers other
// verbosities, a hash that does not parse and a block not yet kept; handleGetBlock deals with all
// three, including the error reply. An absent verbosity counts as 1, as it does there.
std::optional<rpcReply> keptGetBlock(rpcServer& s, const zoltjson::Cmd& cmd) {
    const auto& c = *cmd.As<zoltjson::GetBlockCmd>();
    if (c.Verbosity && static_cast<int>(*c.Verbosity) != 1) return std::nullopt;
    auto hash = chainhash::NewHashFromStr(c.Hash);
    if (!hash) return std::nullopt;
    auto parts = s.BlockParts().Get(*hash);
    if (!parts) return std::nullopt;
    return verboseBlock(s, c.Hash, *hash, std::move(*parts));
}

rpcReply handleGetBlock(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetBlockCmd>();
    const auto& cfg = s.Config();
    auto hash = chainhash::NewHashFromStr(c.Hash);
    if (!hash) return hexError(c.Hash);
    int verbosity = c.Verbosity ? static_cast<int>(*c.Verbosity) : 1;
    // A block's bytes never change for its hash; once read and checked, its parts are
    // kept, and only its place in the chain is looked up again.
    if (verbosity == 1) {
        if (auto parts = s.BlockParts().Get(*hash))
            return verboseBlock(s, c.Hash, *hash, std::move(*parts));
    }
    base::Bytes bytes;
    auto err = cfg.DB->View([&](database::Tx& tx) -> base::Error {
        auto b = tx.FetchBlock(*hash);
        if (!b) return b.error();
        bytes = std::move(*b);
        return {};
    });
    // Stored bytes that fail their checksum are damage to report, not a missing block.
    if (database::IsErrorCode(err, database::ErrCorruption)) {
        return rpcInternal(err.Message(), "Failed to load block");
    }
    // Any other failure of the read is reported to the caller as an unknown block.
    if (err) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
    if (verbosity == 0) return {rpcResult::Of(base::HexEncode(bytes)), {}};

    // Taken now because the bytes are moved into the decoder on the next line.
    const size_t size = bytes.size();
    auto blk = vornutil::NewBlockFromBytes(std::move(bytes));
    if (!blk) return rpcInternal(blk.error().Message(), "Failed to deserialize block");
    auto height = cfg.Chain->BlockHeightByHash(*hash);
    if (!height) return rpcInternal(height.error().Message(), "Failed to obtain block height");
    (*blk)->SetHeight(*height);
    // A reference into the decoded block, so blk must outlive its uses, the last of which is in
    // the transaction loop below.
    const auto& hdr = (*blk)->MsgBlock()->Header;
    zoltjson::GetBlockVerboseResult r;
    r.Size = static_cast<int32_t>(size);
    r.Height = *height;
    r.Version = hdr.Version;
    r.VersionHex = versionHex(hdr.Version);
    r.MerkleRoot = hdr.MerkleRoot.String();
    r.Time = hdr.Timestamp.time_since_epoch().count();
    r.Nonce = hdr.Nonce;
    r.Bits = fmt::format("{:x}", hdr.Bits);
    r.Difficulty = getDifficultyRatio(hdr.Bits, *cfg.ChainParams);
    r.PreviousHash = hdr.PrevBlock.String();
    // Each id is needed once here: hashed straight from the decoded record, without
    // the wrappers that would keep it.
    const auto& txns = (*blk)->MsgBlock()->Transactions;
    if (verbosity == 1) {
        r.Tx.reserve(txns.size());
        for (const auto& tx : txns) r.Tx.push_back(tx->TxHash().String());
        auto parts = blockParts(std::move(r));
        // Parts over the limit are not kept, but this call is still answered from them; a later
        // call for the same block reads and decodes it again.
        if (parts->fixed.size() <= maxBlockPartsBytes) s.BlockParts().Set(*hash, parts);
        return verboseBlock(s, c.Hash, *hash, std::move(parts));
    }
    // Reached for verbosities other than 0 and 1. This reply carries whole transactions and is
    // built afresh each time, so its place in the chain is filled in directly.
    auto best = cfg.Chain->BestSnapshot();
    if (*height < best->Height) {
        auto n = cfg.Chain->BlockHashByHeight(*height + 1);
        if (!n) return rpcInternal(n.error().Message(), "No next block");
        r.NextHash = n->String();
    }
    r.Hash = c.Hash;
    r.Confirmations = int64_t(best->Height) - *height + 1;
    const std::string blockHash = (*blk)->Hash().String();
    r.RawTx.reserve(txns.size());
    for (const auto& tx : txns) {
        auto raw = createTxRawResult(*cfg.ChainParams, *tx, tx->TxHash().String(), &hdr, blockHash,
                                     *height, best->Height);
        // One transaction that cannot be converted fails the whole call; no partial list is
        // returned.
        if (!raw) return {{}, raw.error()};
        r.RawTx.push_back(std::move(*raw));
    }
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetBlockHeader(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetBlockHeaderCmd>();
    const auto& cfg = s.Config();
    auto hash = chainhash::NewHashFromStr(c.Hash);
    if (!hash) return hexError(c.Hash);
    auto hdr = cfg.Chain->HeaderByHash(*hash);
    if (!hdr) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
    // Only an explicit false selects the raw hex form; an absent flag means verbose.
    if (c.Verbose && !*c.Verbose) {
        base::BytesWriter w;
        return {rpcResult::Of(headerHex(*hdr, w)), {}};
    }
    auto height = cfg.Chain->BlockHeightByHash(*hash);
    if (!height) return rpcInternal(height.error().Message(), "Failed to obtain block height");
    auto best = cfg.Chain->BestSnapshot();
    std::string next;
    if (*height < best->Height) {
        auto n = cfg.Chain->BlockHashByHeight(*height + 1);
        if (!n) return rpcInternal(n.error().Message(), "No next block");
        next = n->String();
    }
    zoltjson::GetBlockHeaderVerboseResult r;
    r.Hash = c.Hash;
    r.Confirmations = int64_t(best->Height) - *height + 1;
    r.Height = *height;
    r.Version = hdr->Version;
    r.VersionHex = versionHex(hdr->Version);
    r.MerkleRoot = hdr->MerkleRoot.String();
    r.Time = hdr->Timestamp.time_since_epoch().count();
    r.Nonce = hdr->Nonce;
    r.Bits = fmt::format("{:x}", hdr->Bits);
    r.Difficulty = getDifficultyRatio(hdr->Bits, *cfg.ChainParams);
    r.PreviousHash = hdr->PrevBlock.String();
    r.NextHash = std::move(next);
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetBlockHash(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetBlockHashCmd>();
    const auto& cfg = s.Config();
    // Checked in 64 bits: narrowing first would wrap 2^32 to the genesis block.
    auto best = cfg.Chain->BestSnapshot();
    if (c.Index < 0 || c.Index > best->Height)
        return rpcFail(zoltjson::ErrRPCOutOfRange, "Block number out of range");
    auto h = cfg.Chain->BlockHashByHeight(static_cast<int32_t>(c.Index));
    // The lookup is separate from the snapshot used for the range check, so its own failure is
    // handled too, with the same error.
    if (!h) return rpcFail(zoltjson::ErrRPCOutOfRange, "Block number out of range");
    return {rpcResult::Of(h->String()), {}};
}

rpcReply handleGetBlockCount(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    return {rpcResult::Of(int64_t(s.Config().Chain->BestSnapshot()->Height)), {}};
}

rpcReply handleGetBestBlockHash(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    return {rpcResult::Of(s.Config().Chain->BestSnapshot()->Hash.String()), {}};
}

rpcReply handleGetBestBlock(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto best = s.Config().Chain->BestSnapshot();
    return {rpcResult::Of(zoltjson::GetBestBlockResult{best->Hash.String(), best->Height}), {}};
}

rpcReply handleGetDifficulty(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto best = s.Config().Chain->BestSnapshot();
    return {rpcResult::Of(getDifficultyRatio(best->Bits, *s.Config().ChainParams)), {}};
}

rpcReply handleGetBlockChainInfo(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const auto& cfg = s.Config();
    const auto& params = *cfg.ChainParams;
    auto best = cfg.Chain->BestSnapshot();
    // Without a sync manager the height is 0, which also skips the progress calculation below and
    // its division by zero. Otherwise a tip at 50 with a sync height of 200 gives 0.25, and a tip
    // past the sync height is capped at 1.0.
    uint64_t syncHeight = cfg.SyncMgr ? cfg.SyncMgr->SyncHeight() : 0;
    zoltjson::GetBlockChainInfoResult r;
    r.Chain = params.Name;
    r.Blocks = best->Height;
    r.Headers = best->Height;
    r.BestBlockHash = best->Hash.String();
    r.Difficulty = getDifficultyRatio(best->Bits, params);
    r.MedianTime = best->MedianTime.time_since_epoch().count();
    if (syncHeight != 0)
        r.VerificationProgress =
            std::min(static_cast<double>(best->Height) / static_cast<double>(syncHeight), 1.0);
    r.SyncHeight = syncHeight;
    r.Pruned = false;
    struct fork {
        const char* id;
        uint32_t version;
        int32_t height;
    } forks[] = {{"bip34", 2, params.BIP0034Height},
                 {"bip66", 3, params.BIP0066Height},
                 {"bip65", 4, params.BIP0065Height}};
    r.SoftForks.emplace();
    for (const auto& f : forks) {
        zoltjson::SoftForkDescription d;
        d.ID = f.id;
        d.Version = f.version;
        // Judged on the tip's height alone: with a fork height of 100, the status turns true once
        // the tip is block 100.
        d.Reject.Status = best->Height >= f.height;
        r.SoftForks->push_back(std::move(d));
    }
    // Indexed by deployment id, so the order must follow the ids and there must be a name for each
    // one below DefinedDeployments. The names become the keys of the reply's map.
    const char* names[] = {"dummy", "csv"};
    for (uint32_t id = 0; id < chaincfg::DefinedDeployments; id++) {
        auto state = cfg.Chain->ThresholdState(id);
        if (!state)
            return rpcInternal(state.error().Message(), "Failed to obtain deployment status");
        const auto& dep = params.Deployments[id];
        zoltjson::Bip9SoftForkDescription d;
        d.Status = softForkStatus(static_cast<uint8_t>(*state));
        d.Bit = dep.BitNumber;
        d.StartTime = static_cast<int64_t>(dep.StartTime);
        d.Timeout = static_cast<int64_t>(dep.ExpireTime);
        r.Bip9SoftForks[names[id]] = std::move(d);
    }
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleGetHeaders(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::GetHeadersCmd>();
    std::vector<chainhash::Hash> locator;
    locator.reserve(c.BlockLocators.size());
    // Locators keep the caller's order. One that does not parse fails the whole call, with an
    // error built from that entry.
    for (const auto& text : c.BlockLocators) {
        auto h = chainhash::NewHashFromStr(text);
        if (!h) return hexError(text);
        locator.push_back(*h);
    }
    // Stays zero when the caller gives no stop hash, and is passed on like that.
    chainhash::Hash stop{};
    if (!c.HashStop.empty()) {
        auto h = chainhash::NewHashFromStr(c.HashStop);
        if (!h) return hexError(c.HashStop);
        stop = *h;
    }
    auto headers = s.Config().SyncMgr->LocateHeaders(locator, stop);
    std::vector<std::string> out;
    out.reserve(headers.size());
    base::BytesWriter w;
    for (const auto& h : headers) out.push_back(headerHex(h, w));
    return {rpcResult::Of(std::move(out)), {}};
}

}  // namespace vornd::rpc
