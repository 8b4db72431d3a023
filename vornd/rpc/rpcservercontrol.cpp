/*
 * Answers the server's control and utility commands: mining switch, shutdown, ping, block
 * invalidation, chain verification, help, uptime, version, address checks and signed messages.
 * Handlers take the server and a parsed command and return an rpcReply, a pair of result and error
 * in which an empty pair means success with nothing to report. They hold no state of their own and
 * reach the miner, chain and connection manager through s.Config(). A negative finding, such as a
 * bad address in validateaddress or a signature by another key, is an ordinary result, while
 * unusable input or a failed operation fills the error half.
 */
#include <fmt/format.h>

#include <chrono>

#include "base/io.h"
#include "blockchain/chain.h"
#include "blockchain/validate.h"
#include "chaincfg/chainhash/chainhash.h"
#include "mining/cpuminer/cpuminer.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcserverhelp.h"
#include "vornec/curve.h"
#include "vornec/signature.h"
#include "vornutil/address.h"
#include "vornutil/hash160.h"
#include "wire/common.h"
#include "wire/msgping.h"
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrresults.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

constexpr std::string_view noPayAddresses = "No payment addresses specified via --miningaddr";

// Maps a base64 character to its 6-bit value, 0 to 63, or -1 for anything else. '=' also gives -1,
// so the caller has to deal with padding before asking.
int8_t base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return int8_t(c - 'A');
    if (c >= 'a' && c <= 'z') return int8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return int8_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Strict decoder: line breaks, missing padding and text after padding are errors that name a
// zero-based byte offset. The first loop checks the characters and finds where the data ends; the
// second decodes without further checks. Empty input gives empty output.
base::Result<base::Bytes> decodeBase64Std(std::string_view s) {
    auto bad = [](size_t at) {
        return base::Fail(base::Errorf("illegal base64 data at input byte {}", at));
    };
    const size_t n = s.size();
    size_t data = n;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '=') {
            // Padding fills the last one or two places of the final group only.
            const size_t q = i % 4;
            // For "AA==", i is 2 and q is 2, so i + 4 - q is 4, the full length, and the padding
            // is accepted. For "AA==AAAA" the same sum is 4 against a length of 8, so byte 2 is
            // reported.
            if (q < 2 || n % 4 != 0 || i + 4 - q != n) return bad(i);
            // The read at i + 1 stays in bounds because the check above has proved that the group
            // is complete.
            if (q == 2 && s[i + 1] != '=') return bad(i + 1);
            data = i;
            break;
        }
        if (base64Value(s[i]) < 0) return bad(i);
    }
    // Reached with a bad length only when there was no padding, so the error points just past the
    // end of the input.
    if (n % 4 != 0) return bad(n);
    base::Bytes out;
    out.reserve(n / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data; i++) {
        // The cast relies on the first loop having rejected every -1 before data. Old bits may
        // shift out of the top of acc, which is harmless because at most 12 are pending.
        acc = (acc << 6) | uint32_t(base64Value(s[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // The narrowing cast drops bits already emitted. Bits left over after the last byte
            // are ignored: "AA==" supplies 12 bits, of which 8 become the byte 00 and 4 are
            // discarded.
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

rpcReply handleSetGenerate(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::SetGenerateCmd>();
    auto* miner = s.Config().CPUMiner;
    const int32_t limit = c.GenProcLimit.value_or(-1);
    // A limit of 0 means stop even when Generate is true. Stopping succeeds without a miner, so
    // this comes before the checks that can fail.
    if (!c.Generate || limit == 0) {
        if (miner) miner->Stop();
        return {};
    }
    if (!vornd::config::cfg || vornd::config::cfg->miningAddrs.empty()) {
        return rpcFail(zoltjson::ErrRPCInternal.Code, std::string(noPayAddresses));
    }
    if (!miner) return rpcFail(zoltjson::ErrRPCInternal.Code, "CPU miner is not available");
    // Only positive limits are compared, which keeps the unsigned cast exact. A negative limit,
    // including the default -1, goes to SetNumWorkers as it is.
    if (limit > 0 && uint32_t(limit) > cpuminer::maxNumWorkers()) {
        return rpcFail(zoltjson::ErrRPCInvalidParameter,
                       fmt::format("genproclimit {} is above the CPU miner's limit of {} workers",
                                   limit, cpuminer::maxNumWorkers()));
    }
    miner->SetNumWorkers(limit);
    if (auto err = miner->Start()) return rpcFail(zoltjson::ErrRPCInternal.Code, err.Message());
    return {};
}

rpcReply handleStop(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    s.requestShutdown();
    return {rpcResult::Of(std::string("vornd stopping.")), {}};
}

rpcReply handlePing(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    auto nonce = wire::RandomUint64();
    if (!nonce) {
        return {
            {},
            zoltjson::AsError(internalRPCError(
                "Not sending ping - failed to generate nonce: " + nonce.error().Message(), ""))};
    }
    // The reply reports only that the ping was handed over for broadcast; it does not wait for
    // peers to answer.
    s.Config().ConnMgr->BroadcastMessage(wire::NewMsgPing(*nonce));
    return {};
}

namespace {

// Shared body of the two block commands. A hash that does not parse returns its own error before
// the chain is touched.
rpcReply invalidateOrReconsider(rpcServer& s, std::string_view text, bool invalidate) {
    auto hash = chainhash::NewHashFromStr(text);
    if (!hash) return {{}, hash.error()};
    auto* chain = s.Config().Chain;
    if (auto err = invalidate ? chain->InvalidateBlock(*hash) : chain->ReconsiderBlock(*hash)) {
        return {{}, err};
    }
    return {};
}

// Walks down from the tip and stops at the first failure, logging the cause, since the caller gets
// only a bool. Level 0 checks just that each block can be fetched; any higher level adds the
// sanity check.
bool verifyChain(rpcServer& s, int32_t level, int32_t depth) {
    const auto& cfg = s.Config();
    auto best = cfg.Chain->BestSnapshot();
    // finish is exclusive: with the tip at 100 and depth 10 it is 90, and blocks 100 down to 91
    // are visited. Depth 0 visits none and yields true. A depth beyond the chain is clamped to 0,
    // so the walk ends at height 1.
    const int32_t finish = std::max(best->Height - depth, 0);
    rpcsLog().Infof("Verifying chain for {} blocks at level {}", best->Height - finish, level);
    for (int32_t h = best->Height; h > finish; h--) {
        auto block = cfg.Chain->BlockByHeight(h);
        if (!block) {
            rpcsLog().Errorf("Verify is unable to fetch block at height {}: {}", h,
                             block.error().Message());
            return false;
        }
        if (level > 0) {
            const auto& p = *cfg.ChainParams;
            // Both flags use a strict comparison, so the block at the fork height itself is still
            // checked without the new rules; they apply from the next one.
            const bool magnetic = h >= 2 && h > p.MagneticAnonomalyForkHeight;
            const bool upgrade9 = h >= 2 && h > p.Upgrade9ForkHeight;
            if (auto err = blockchain::CheckBlockSanity(**block, p.PowLimit, *cfg.TimeSource,
                                                        magnetic, upgrade9)) {
                rpcsLog().Errorf("Verify is unable to validate block at hash {} height {}: {}",
                                 (*block)->Hash().String(), h, err.Message());
                return false;
            }
        }
    }
    rpcsLog().Infof("Chain verify completed successfully");
    return true;
}

}  // namespace

rpcReply handleInvalidateBlock(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    return invalidateOrReconsider(s, cmd.As<zoltjson::InvalidateBlockCmd>()->BlockHash, true);
}

rpcReply handleReconsiderBlock(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    return invalidateOrReconsider(s, cmd.As<zoltjson::ReconsiderBlockCmd>()->BlockHash, false);
}

rpcReply handleVerifyChain(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::VerifyChainCmd>();
    return {rpcResult::Of(verifyChain(s, c.CheckLevel.value_or(0), c.CheckDepth.value_or(0))), {}};
}

rpcReply handleUptime(rpcServer& s, const zoltjson::Cmd&, const closeChan&) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // StartupTime is subtracted directly, so it must be kept in whole seconds since the same
    // epoch.
    return {rpcResult::Of(now - s.Config().StartupTime), {}};
}

rpcReply handleVersion(rpcServer&, const zoltjson::Cmd&, const closeChan&) {
    std::map<std::string, zoltjson::VersionResult> r;
    // The version string and the three numbers state the same version and have to change together.
    r["zoltdjsonrpcapi"] = zoltjson::VersionResult{"1.3.0", 1, 3, 0, "", ""};
    return {rpcResult::Of(std::move(r)), {}};
}

rpcReply handleHelp(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const std::string command = cmd.As<zoltjson::HelpCmd>()->Command.value_or("");
    // An empty command name is treated like an absent one and yields the usage list of the whole
    // server.
    if (command.empty()) {
        auto usage = s.Help().rpcUsage(false);
        if (!usage) {
            return {{},
                    zoltjson::AsError(
                        internalRPCError(usage.error().Message(), "Failed to generate RPC usage"))};
        }
        return {rpcResult::Of(std::move(*usage)), {}};
    }
    if (!rpcHandlers().contains(command)) {
        return rpcFail(zoltjson::ErrRPCInvalidParameter, "Unknown command: " + command);
    }
    auto help = s.Help().rpcMethodHelp(command);
    if (!help) {
        return {
            {},
            zoltjson::AsError(internalRPCError(help.error().Message(), "Failed to generate help"))};
    }
    return {rpcResult::Of(std::move(*help)), {}};
}

rpcReply handleValidateAddress(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::ValidateAddressCmd>();
    zoltjson::ValidateAddressChainResult r;
    // A decoding failure is the answer here, not an error: IsValid stays false. On success the
    // address is encoded afresh from its decoded form rather than echoed.
    if (auto addr = vornutil::DecodeAddress(c.Address, *s.Config().ChainParams)) {
        r.IsValid = true;
        r.Address = (*addr)->EncodeAddress();
    }
    return {rpcResult::Of(std::move(r)), {}};
}

// Recovers the public key from the signature and message, then compares its hash with the one in
// the address. No key has to be supplied by the caller.
rpcReply handleVerifyMessage(rpcServer& s, const zoltjson::Cmd& cmd, const closeChan&) {
    const auto& c = *cmd.As<zoltjson::VerifyMessageCmd>();
    const auto& params = *s.Config().ChainParams;
    auto addr = vornutil::DecodeAddress(c.Address, params);
    if (!addr) {
        return rpcFail(zoltjson::ErrRPCInvalidAddressOrKey,
                       "Invalid address or key: " + addr.error().Message());
    }
    // pkh points into the object owned by addr, so addr must stay alive until the final
    // comparison.
    const auto* pkh = dynamic_cast<const vornutil::AddressPubKeyHash*>(addr->get());
    if (!pkh) return rpcFail(zoltjson::ErrRPCType, "Address is not a pay-to-pubkey-hash address");
    auto sig = decodeBase64Std(c.Signature);
    if (!sig) {
        return rpcFail(zoltjson::ErrRPCParse.Code,
                       "Malformed base64 encoding: " + sig.error().Message());
    }
    // The digest covers a fixed header and then the message, both length-prefixed, hashed twice.
    // Signers must build the same bytes, or a different key is recovered.
    base::BytesWriter w;
    (void)wire::WriteVarString(w, 0, "Bitcoin Signed Message:\n");
    (void)wire::WriteVarString(w, 0, c.Message);
    const base::Bytes digest = chainhash::DoubleHashB(w.Data());
    auto rec = vornec::RecoverCompact(vornec::S256(), *sig, digest);
    if (!rec) return {rpcResult::Of(false), {}};
    const auto& [key, compressed] = *rec;
    // The two serializations of one key hash differently, so the form recorded in the signature
    // decides which address can match.
    const base::Bytes serialized =
        compressed ? key.SerializeCompressed() : key.SerializeUncompressed();
    if (!vornutil::NewAddressPubKey(serialized, params)) return {rpcResult::Of(false), {}};
    const base::Bytes h = vornutil::Hash160(serialized);
    const auto& want = pkh->Hash160();
    // The four-iterator form of std::equal also compares lengths, so ranges of unequal size give
    // false.
    return {rpcResult::Of(std::equal(h.begin(), h.end(), want.begin(), want.end())), {}};
}

}  // namespace vornd::rpc
