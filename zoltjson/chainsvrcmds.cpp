/*
 * Binds the node's method names to their command records and decodes the parameters that need more
 * than plain field-by-field reading. The two verbosity types are read from raw text, and a
 * template request gets a second pass that narrows its two loosely typed limits. The registration
 * functions run through the reg template, one call per method.
 */
#include "zoltjson/chainsvrcmds.h"

#include <fmt/format.h>

#include <cmath>

#include "zoltjson/error.h"
#include "zoltjson/register.h"

namespace zoltjson {

// Compares the raw text exactly, so 1.0, 01 or a quoted "1" is rejected. v is written on success
// only.
base::Error zoltDecodeRaw(std::string_view raw, VerbosityLevel& v) {
    if (raw == "0" || raw == "false") {
        v = VerbosityLevel{0};
    } else if (raw == "1" || raw == "true") {
        v = VerbosityLevel{1};
    } else if (raw == "2") {
        v = VerbosityLevel{2};
    } else {
        return base::New("invalid VerbosityLevel value");
    }
    return {};
}

// Same matching as for VerbosityLevel, except that 2 is an error.
base::Error zoltDecodeRaw(std::string_view raw, VerboseLevel& v) {
    if (raw == "0" || raw == "false") {
        v = VerboseLevel{0};
    } else if (raw == "1" || raw == "true") {
        v = VerboseLevel{1};
    } else {
        return base::New("invalid VerboseLevel value");
    }
    return {};
}

namespace {

// Absent, a boolean or a number that is exactly a 64-bit integer.
base::Error convertTemplateRequestField(std::string_view name, Value& v) {
    if (v.is_null() || v.is_bool() || v.is_int64()) return {};
    // Rewrites an unsigned value as signed so that later readers find one integer form. Anything
    // above INT64_MAX falls through to the error.
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
        v = static_cast<int64_t>(v.get_uint64());
        return {};
    }
    if (v.is_double()) {
        double d = v.get_double();
        // The range test must come before the cast, since converting an out-of-range double to an
        // integer is undefined. The upper bound is exclusive because 2^63 itself does not fit, and
        // NaN fails both comparisons.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            auto i = static_cast<int64_t>(d);
            // The cast drops any fraction, so comparing back finds it: 1000.0 gives 1000 and is
            // kept, while 2.5 gives 2 and is refused.
            if (static_cast<double>(i) == d) {
                v = i;
                return {};
            }
        }
    }
    return makeError(
        ErrInvalidType,
        fmt::format("the {} field must be unspecified, a boolean, or a 64-bit integer", name));
}

}  // namespace

// Decodes into a local record first, so r keeps its old content when either the record or a limit
// field is bad.
bool zoltDecode(const Value& v, TemplateRequest& r, DecodeError& e) {
    TemplateRequest t;
    if (!internal::decodeRecord(*typeOf<TemplateRequest>()->record, v, &t, e)) return false;
    // Pairs each field with its JSON key for the error text. The loop stops at the first bad one,
    // so sigoplimit is reported before sizelimit.
    for (auto [name, field] :
         {std::pair{"sigoplimit", &t.SigOpLimit}, std::pair{"sizelimit", &t.SizeLimit}}) {
        if (auto err = convertTemplateRequestField(name, *field)) {
            e.err = err;
            return false;
        }
    }
    r = std::move(t);
    return true;
}

// Passes unset arguments through as unset; the defaults 120 and -1 are declared on the record and
// are not filled in here.
GetNetworkHashPSCmd NewGetNetworkHashPSCmd(std::optional<int32_t> blocks,
                                           std::optional<int32_t> height) {
    return {blocks, height};
}

namespace internal {

void registerNodeExtCmds() {
    // Value-initialised, so no usage flag is set for these methods.
    constexpr UsageFlag flags{};
    reg<DebugLevelCmd>("debuglevel", flags);
    reg<NodeCmd>("node", flags);
    reg<GenerateCmd>("generate", flags);
    reg<GetBestBlockCmd>("getbestblock", flags);
    reg<GetCurrentNetCmd>("getcurrentnet", flags);
    reg<GetHeadersCmd>("getheaders", flags);
    reg<VersionCmd>("version", flags);
}

// Each call ties a method name to the record whose field order gives its positional parameters. A
// new command needs its record in the header and a line here.
void registerChainSvrCmds() {
    constexpr UsageFlag flags{};
    reg<AddNodeCmd>("addnode", flags);
    reg<CreateRawTransactionCmd>("createrawtransaction", flags);
    reg<DecodeRawTransactionCmd>("decoderawtransaction", flags);
    reg<DecodeScriptCmd>("decodescript", flags);
    reg<GetAddedNodeInfoCmd>("getaddednodeinfo", flags);
    reg<GetBestBlockHashCmd>("getbestblockhash", flags);
    reg<GetBlockCmd>("getblock", flags);
    reg<GetBlockChainInfoCmd>("getblockchaininfo", flags);
    reg<GetBlockCountCmd>("getblockcount", flags);
    reg<GetBlockHashCmd>("getblockhash", flags);
    reg<GetBlockHeaderCmd>("getblockheader", flags);
    reg<GetBlockTemplateCmd>("getblocktemplate", flags);
    reg<GetCFilterCmd>("getcfilter", flags);
    reg<GetCFilterHeaderCmd>("getcfilterheader", flags);
    reg<GetChainTipsCmd>("getchaintips", flags);
    reg<GetConnectionCountCmd>("getconnectioncount", flags);
    reg<GetDifficultyCmd>("getdifficulty", flags);
    reg<GetGenerateCmd>("getgenerate", flags);
    reg<GetHashesPerSecCmd>("gethashespersec", flags);
    reg<GetInfoCmd>("getinfo", flags);
    reg<GetMempoolEntryCmd>("getmempoolentry", flags);
    reg<GetMempoolInfoCmd>("getmempoolinfo", flags);
    reg<GetMiningInfoCmd>("getmininginfo", flags);
    reg<GetNetworkInfoCmd>("getnetworkinfo", flags);
    reg<GetNetTotalsCmd>("getnettotals", flags);
    reg<GetNetworkHashPSCmd>("getnetworkhashps", flags);
    reg<GetPeerInfoCmd>("getpeerinfo", flags);
    reg<GetRawMempoolCmd>("getrawmempool", flags);
    reg<GetRawTransactionCmd>("getrawtransaction", flags);
    reg<GetTxOutCmd>("gettxout", flags);
    reg<GetTxOutProofCmd>("gettxoutproof", flags);
    reg<GetTxOutSetInfoCmd>("gettxoutsetinfo", flags);
    reg<GetWorkCmd>("getwork", flags);
    reg<HelpCmd>("help", flags);
    reg<InvalidateBlockCmd>("invalidateblock", flags);
    reg<PingCmd>("ping", flags);
    reg<PreciousBlockCmd>("preciousblock", flags);
    reg<ReconsiderBlockCmd>("reconsiderblock", flags);
    reg<SearchRawTransactionsCmd>("searchrawtransactions", flags);
    reg<SendRawTransactionCmd>("sendrawtransaction", flags);
    reg<SetGenerateCmd>("setgenerate", flags);
    reg<StopCmd>("stop", flags);
    reg<SubmitBlockCmd>("submitblock", flags);
    reg<UptimeCmd>("uptime", flags);
    reg<ValidateAddressCmd>("validateaddress", flags);
    reg<VerifyChainCmd>("verifychain", flags);
    reg<VerifyMessageCmd>("verifymessage", flags);
    reg<VerifyTxOutProofCmd>("verifytxoutproof", flags);
}

}  // namespace internal
}  // namespace zoltjson
