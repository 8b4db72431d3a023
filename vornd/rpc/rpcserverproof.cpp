/*
 * Builds and checks merkle proofs that transactions are part of a block. One handler turns a list
 * of txids into a hex merkle block message; the other decodes such a message, recovers the matched
 * txids and compares the resulting merkle root with that of a block in the local database. Both
 * can locate the block through the transaction index, though the building side skips the index
 * when the caller names a block. Raw blocks come through one shared read helper, and failures end
 * the request with an RPC error.
 */
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/io.h"
#include "blockchain/chain.h"
#include "chaincfg/chainhash/chainhash.h"
#include "database/interface.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornutil/block.h"
#include "vornutil/merkleblock/merkleblock.h"
#include "vornutil/merkleblock/partialtree.h"
#include "wire/msgmerkleblock.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

namespace {

// Building and checking use this same version, so that a proof made here is read back under the
// rules it was written with.
constexpr uint32_t proofProtocolVersion = 70016;

// Moves the raw block out of the callback into a local, so the caller owns bytes that stay valid
// after the database view has ended. A default error from the callback means success.
base::Result<base::Bytes> readBlock(database::DB& db, const chainhash::Hash& hash) {
    base::Bytes bytes;
    auto err = db.View([&](database::Tx& tx) -> base::Error {
        auto b = tx.FetchBlock(hash);
        if (!b) return b.error();
        bytes = std::move(*b);
        return {};
    });
    if (err) return base::Fail(err);
    return bytes;
}

}  // namespace

rpcReply handleGetTxOutProof(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    using zoltjson::ErrRPCInvalidParameter;
    const auto& c = *cmd.As<zoltjson::GetTxOutProofCmd>();
    const auto& cfg = s.Config();
    if (c.TxIDs.size() > merkleblock::MaxTxnCount)
        return rpcFail(ErrRPCInvalidParameter, "Too many txid's have been passed");
    // The whole id list is checked before the chain, index or database is touched, so a bad or
    // repeated id costs no block read. The vector keeps the caller's order, which matters because
    // its first id may be used to find the block; the set only detects repeats.
    std::vector<chainhash::Hash> set;
    set.reserve(c.TxIDs.size());
    merkleblock::TxIDSet seen;
    seen.reserve(c.TxIDs.size());
    for (const auto& text : c.TxIDs) {
        auto h = chainhash::NewHashFromStr(text);
        // Parsing alone is not enough: the text must also have the full hash length, so a
        // shortened id is refused whatever the parser accepts.
        if (!h || text.size() != chainhash::MaxHashStringSize)
            return rpcFail(ErrRPCInvalidParameter, "Invalid txid " + text);
        // Repeats are judged on the parsed hash, not on the text.
        if (!seen.insert(*h).second)
            return rpcFail(ErrRPCInvalidParameter, fmt::format("Duplicate txid {} in set", text));
        set.push_back(*h);
    }

    chainhash::Hash blockHash;
    if (c.BlockHash) {
        auto h = chainhash::NewHashFromStr(*c.BlockHash);
        if (!h) return rpcFail(ErrRPCInvalidParameter, "Block hash is not valid");
        // A failed lookup and an absent block give the same reply.
        auto have = cfg.Chain->HaveBlock(*h);
        if (!have || !*have) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Block not found");
        blockHash = *h;
    } else {
        if (!cfg.TxIndex)
            return rpcFail(ErrRPCInvalidParameter, "Block hash must be set when not using txindex");
        // With no txid there is nothing to locate the block by.
        std::optional<database::BlockRegion> region;
        if (!set.empty()) {
            // Only the first id is looked up. An index error leaves region empty and so ends in
            // the same reply as an unknown transaction.
            auto r = cfg.TxIndex->TxBlockRegion(set.front());
            if (r) region = *r;
        }
        if (!region)
            return rpcFail(zoltjson::ErrRPCBlockNotFound,
                           "Unable to find block for given transaction");
        blockHash = region->Hash;
    }

    auto bytes = readBlock(*cfg.DB, blockHash);
    if (!bytes) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Can't read block from disk");
    auto block = vornutil::NewBlockFromBytes(std::move(*bytes));
    if (!block) return rpcFail(zoltjson::ErrRPCDeserialization, "Failed to deserialize block");
    // Needed for both ways of choosing the block: a block named by the caller may lack some ids,
    // and the index lookup covered the first id alone.
    if (!merkleblock::TxInSet(set, **block))
        return rpcFail(zoltjson::ErrRPCBlockNotFound,
                       "Not all transactions found in the specified or retrieved block");
    auto [msg, _] = merkleblock::NewMerkleBlockWithTxnSet(**block, set);
    base::BytesWriter w;
    if (auto err = msg.VornEncode(w, proofProtocolVersion, wire::BaseEncoding))
        return rpcFail(zoltjson::ErrRPCDeserialization,
                       "Error serializing merkle proof: " + err.Message());
    return {rpcResult::Of(base::HexEncode(w.Data())), {}};
}

rpcReply handleVerifyTxOutProof(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::VerifyTxOutProofCmd>();
    const auto& cfg = s.Config();
    auto bytes = base::HexDecode(c.Proof);
    if (!bytes) return {{}, zoltjson::AsError(rpcDecodeHexError(c.Proof))};
    wire::MsgMerkleBlock msg;
    base::BytesReader r(*bytes);
    if (auto err = msg.VornDecode(r, proofProtocolVersion, wire::BaseEncoding))
        return rpcFail(zoltjson::ErrRPCDeserialization, "VornDecode error: " + err.Message());
    auto pb = merkleblock::NewMerkleBlockFromMsg(msg);
    // The traversal runs before the bad-tree flag and the matches are read, since the checks below
    // judge its outcome. Refusing an empty match list also makes the later front() call valid.
    auto root = pb.ExtractMatches();
    if (!root || pb.BadTree() || pb.GetMatches().empty())
        return rpcFail(zoltjson::ErrRPCDeserialization,
                       "Error extracting txn matches from merkle tree traversal");
    if (!cfg.TxIndex)
        return rpcFail(zoltjson::ErrRPCNoTxInfo,
                       "The transaction index must be enabled to query the blockchain (specify "
                       "--txindex)");
    auto region = cfg.TxIndex->TxBlockRegion(pb.GetMatches().front());
    // Two layers: the lookup itself can fail, or it can succeed and hold no region.
    if (!region || !*region)
        return rpcFail(zoltjson::ErrRPCBlockNotFound,
                       "Unable to find block using matched transaction");
    auto blockBytes = readBlock(*cfg.DB, (*region)->Hash);
    if (!blockBytes) return rpcFail(zoltjson::ErrRPCBlockNotFound, "Can't read block from disk");
    auto block = vornutil::NewBlockFromBytes(std::move(*blockBytes));
    if (!block) return rpcFail(zoltjson::ErrRPCDeserialization, "Failed to deserialize block");
    // This ties the proof to a block the node has stored. One match is enough to pick the block,
    // because the root covers the whole partial tree and with it the other matches.
    if ((*block)->MsgBlock()->Header.MerkleRoot != *root)
        return rpcFail(zoltjson::ErrRPCBlockNotFound, "Merkle root clock header check failed");
    std::vector<std::string> out;
    out.reserve(pb.GetMatches().size());
    for (const auto& h : pb.GetMatches()) out.push_back(h.String());
    return {rpcResult::Of(std::move(out)), {}};
}

}  // namespace vornd::rpc
