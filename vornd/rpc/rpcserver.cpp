#include "vornd/rpc/rpcserver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/textfmt.h"
#include "vornd/config/config.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcservergbt.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcwebsocket.h"
#include "vornd/rpc/rpcwebsocketconn.h"
#include "vornutil/certgen.h"
#include "zoltjson/error.h"

namespace vornd::rpc {

using vornd::config::config;
using vornd::config::defaultExcessiveBlockSize;
using vornd::config::defaultMaxRPCClients;
using vornd::config::rpcsLog;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const zoltjson::RPCError ErrRPCUnimplemented{zoltjson::ErrRPCUnimplemented,
                                             "Command unimplemented"};
const zoltjson::RPCError ErrRPCNoWallet{zoltjson::ErrRPCNoWallet,
                                        "This implementation does not implement wallet commands"};

closeChan newCloseChan() { return base::MakeChan<std::monostate>(0); }

// ---------------------------------------------------------------------------------
// Command tables.

const rpcHandlerTable& rpcHandlers() {
    static const rpcHandlerTable table{
        {"addnode", handleAddNode},
        {"createrawtransaction", handleCreateRawTransaction},
        {"debuglevel", handleDebugLevel},
        {"decoderawtransaction", handleDecodeRawTransaction},
        {"decodescript", handleDecodeScript},
        {"estimatefee", handleEstimateFee},
        {"generate", handleGenerate},
        {"getaddednodeinfo", handleGetAddedNodeInfo},
        {"getbestblock", handleGetBestBlock},
        {"getbestblockhash", handleGetBestBlockHash},
        {"getblock", handleGetBlock},
        {"getblockchaininfo", handleGetBlockChainInfo},
        {"getblockcount", handleGetBlockCount},
        {"getblocktemplate", handleGetBlockTemplate},
        {"getblockhash", handleGetBlockHash},
        {"getblockheader", handleGetBlockHeader},
        {"getcfilter", handleGetCFilter},
        {"getcfilterheader", handleGetCFilterHeader},
        {"getconnectioncount", handleGetConnectionCount},
        {"getcurrentnet", handleGetCurrentNet},
        {"getdifficulty", handleGetDifficulty},
        {"getgenerate", handleGetGenerate},
        {"gethashespersec", handleGetHashesPerSec},
        {"getheaders", handleGetHeaders},
        {"getinfo", handleGetInfo},
        {"getmempoolinfo", handleGetMempoolInfo},
        {"getmininginfo", handleGetMiningInfo},
        {"getnettotals", handleGetNetTotals},
        {"getnetworkhashps", handleGetNetworkHashPS},
        {"getnetworkinfo", handleGetNetworkInfo},
        {"getpeerinfo", handleGetPeerInfo},
        {"getrawmempool", handleGetRawMempool},
        {"getrawtransaction", handleGetRawTransaction},
        {"gettxout", handleGetTxOut},
        {"gettxoutproof", handleGetTxOutProof},
        {"help", handleHelp},
        {"invalidateblock", handleInvalidateBlock},
        {"node", handleNode},
        {"ping", handlePing},
        {"reconsiderblock", handleReconsiderBlock},
        {"searchrawtransactions", handleSearchRawTransactions},
        {"sendrawtransaction", handleSendRawTransaction},
        {"setgenerate", handleSetGenerate},
        {"stop", handleStop},
        {"submitblock", handleSubmitBlock},
        {"uptime", handleUptime},
        {"validateaddress", handleValidateAddress},
        {"verifychain", handleVerifyChain},
        {"verifymessage", handleVerifyMessage},
        {"verifytxoutproof", handleVerifyTxOutProof},
        {"version", handleVersion},
    };
    return table;
}

const std::set<std::string, std::less<>>& rpcAskWallet() {
    static const std::set<std::string, std::less<>> s{
        "addmultisigaddress",
        "backupwallet",
        "createencryptedwallet",
        "createmultisig",
        "dumpprivkey",
        "dumpwallet",
        "encryptwallet",
        "getaccount",
        "getaccountaddress",
        "getaddressesbyaccount",
        "getbalance",
        "getnewaddress",
        "getrawchangeaddress",
        "getreceivedbyaccount",
        "getreceivedbyaddress",
        "gettransaction",
        "gettxoutsetinfo",
        "getunconfirmedbalance",
        "getwalletinfo",
        "importprivkey",
        "importwallet",
        "keypoolrefill",
        "listaccounts",
        "listaddressgroupings",
        "listlockunspent",
        "listreceivedbyaccount",
        "listreceivedbyaddress",
        "listsinceblock",
        "listtransactions",
        "listunspent",
        "lockunspent",
        "move",
        "sendfrom",
        "sendmany",
        "sendtoaddress",
        "setaccount",
        "settxfee",
        "signmessage",
        "signrawtransaction",
        "walletlock",
        "walletpassphrase",
        "walletpassphrasechange",
    };
    return s;
}

const std::set<std::string, std::less<>>& rpcUnimplemented() {
    static const std::set<std::string, std::less<>> s{
        "estimatepriority", "getchaintips", "getmempoolentry", "getwork", "preciousblock",
    };
    return s;
}

const std::set<std::string, std::less<>>& rpcLimited() {
    static const std::set<std::string, std::less<>> s{
        // websocket methods
        "loadtxfilter",
        "notifyblocks",
        "notifynewtransactions",
        "notifyreceived",
        "notifyspent",
        "rescan",
        "rescanblocks",
        "session",
        // websocket and HTTP methods
        "help",
        "createrawtransaction",
        "decoderawtransaction",
        "decodescript",
        "estimatefee",
        "getbestblock",
        "getbestblockhash",
        "getblock",
        "getblockcount",
        "getblockhash",
        "getblockheader",
        "getcfilter",
        "getcfilterheader",
        "getcurrentnet",
        "getdifficulty",
        "getheaders",
        "getinfo",
        "getnettotals",
        "getnetworkhashps",
        "getrawmempool",
        "getrawtransaction",
        "gettxout",
        "gettxoutproof",
        "searchrawtransactions",
        "sendrawtransaction",
        "submitblock",
        "uptime",
        "validateaddress",
        "verifymessage",
        "verifytxoutproof",
        "version",
    };
    return s;
}

const std::set<std::string, std::less<>>& rpcQuickMethods() {
    static const std::set<std::string, std::less<>> s{
        "getbestblock",  "getbestblockhash", "getblockcount", "getcurrentnet",
        "getdifficulty", "uptime",           "version",
    };
    return s;
}

const std::set<std::string, std::less<>>& rpcAloneMethods() {
    static const std::set<std::string, std::less<>> s{"sendrawtransaction"};
    return s;
}

rpcReply handleUnimplemented(rpcServer&, const zoltjson::Cmd&, const closeChan&) {
    return {{}, zoltjson::AsError(ErrRPCUnimplemented)};
}

rpcReply handleAskWallet(rpcServer&, const zoltjson::Cmd&, const closeChan&) {
    return {{}, zoltjson::AsError(ErrRPCNoWallet)};
}

zoltjson::RPCError internalRPCError(std::string_view errStr, std::string_view context) {
    if (context.empty())
        rpcsLog().Error(errStr);
    else
        rpcsLog().Errorf("{}: {}", context, errStr);
    return zoltjson::NewRPCError(zoltjson::RPCErrorCode(-32603), std::string(errStr));
}

// ---------------------------------------------------------------------------------
// Authentication and the request path.

namespace internal {

// Every request's header is hashed: the one-shot SHA256 call would look the digest up
// by name each time, under a lock all the I/O threads share.
std::array<uint8_t, 32> sha256(std::string_view s) {
    return chainhash::HashH(base::AsBytes(s)).bytes;
}

std::array<uint8_t, 32> authDigest(std::string_view user, std::string_view pass) {
    std::string login = std::string(user) + ":" + std::string(pass);
    std::string header = "Basic ";
    size_t start = header.size();
    header.resize(start + 4 * ((login.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(header.data() + start),
                            reinterpret_cast<const unsigned char*>(login.data()),
                            static_cast<int>(login.size()));
    header.resize(start + static_cast<size_t>(n));
    return sha256(header);
}

}  // namespace internal

namespace {

// Room around a maximal block's hex: the envelope, an options object, white space.
constexpr uint64_t envelopeAllowance = 1 << 20;

void appendReply(std::string& out, const std::optional<std::string>& reply) {
    if (!reply) return;
    out.append(*reply);
}

// An error reply with version and id as given; logs logFmt on failure.
std::optional<std::string> errorReply(std::string_view version, const zoltjson::Value& id,
                                      const zoltjson::RPCError& e, std::string_view logFmt) {
    auto r = zoltjson::MarshalResponse(version, id, nullptr, &e);
    if (!r) {
        rpcsLog().Errorf("{}: {}", logFmt, r.error());
        return std::nullopt;
    }
    return std::move(*r);
}

}  // namespace

base::Result<std::string> createMarshalledReply(std::string_view rpcVersion,
                                                const zoltjson::Value& id, const rpcResult& result,
                                                const base::Error& err) {
    std::optional<zoltjson::RPCError> rpcErr;
    if (err) {
        if (auto* e = zoltjson::AsRPCError(err))
            rpcErr = *e;
        else
            rpcErr = internalRPCError(err.Message(), "");
    }
    // Checks the id and settles the version; the result is written in place below so
    // a large one is not copied into the envelope.
    auto env = zoltjson::NewResponse(rpcVersion, id, std::string(), nullptr);
    if (!env) return base::Fail(env.error());
    base::JSONWriter w;
    w.BeginObject();
    w.Key("jsonrpc");
    w.String(env->Jsonrpc);
    w.Key("result");
    result.Encode(w);
    w.Key("error");
    zoltjson::Encode(w, rpcErr);
    w.Key("id");
    zoltjson::internal::encodeValue(w, id);
    w.EndObject();
    if (w.Err()) return base::Fail(w.Err());
    return w.Take();
}

namespace {

std::vector<std::string> methodsOf(const rpcHandlerTable& t) {
    std::vector<std::string> out;
    for (const auto& [name, _] : t) out.push_back(name);
    return out;
}

}  // namespace

base::Result<std::unique_ptr<rpcServer>> newRPCServer(rpcserverConfig cfg) {
    auto s = std::make_unique<rpcServer>(std::move(cfg));
    s->subscribe();
    return s;
}

// The chain keeps its callbacks for its whole life; this one stops reaching the server
// once the server is gone.
struct rpcServer::subscription {
    std::mutex mu;
    rpcServer* srv = nullptr;
};

void rpcServer::subscribe() {
    if (!cfg_.Chain) return;
    sub_ = std::make_shared<subscription>();
    sub_->srv = this;
    cfg_.Chain->Subscribe([sub = sub_](const blockchain::Notification& n) {
        std::lock_guard lk(sub->mu);
        if (sub->srv) sub->srv->handleBlockchainNotification(n);
    });
}

void rpcServer::handleBlockchainNotification(const blockchain::Notification& n) {
    switch (n.Type) {
        case blockchain::NTBlockAccepted:
            if (!n.Data) return rpcsLog().Warn("Chain accepted notification is not a block.");
            // A side-chain block connects nothing, and still wakes the long pollers
            // of every other tip.
            gbt_->NotifyBlockConnected(n.Data->Hash());
            if (hooks_.BlockAccepted) hooks_.BlockAccepted(n.Data);
            return;
        case blockchain::NTBlockConnected:
            if (!n.Data) return rpcsLog().Warn("Chain connected notification is not a block.");
            gbt_->NotifyBlockConnected(n.Data->Hash());
            ntfnMgr_->NotifyBlockConnected(n.Data);
            if (hooks_.BlockConnected) hooks_.BlockConnected(n.Data);
            return;
        case blockchain::NTBlockDisconnected:
            if (!n.Data) return rpcsLog().Warn("Chain disconnected notification is not a block.");
            ntfnMgr_->NotifyBlockDisconnected(n.Data);
            if (hooks_.BlockDisconnected) hooks_.BlockDisconnected(n.Data);
            return;
    }
}

void rpcServer::NotifyNewTransactions(const txDescs& txns) {
    for (const auto& d : txns) {
        ntfnMgr_->NotifyMempoolTx(d->Tx, true);
        if (hooks_.TxAccepted) hooks_.TxAccepted(d);
        if (hooks_.MempoolTx && cfg_.TxMemPool) hooks_.MempoolTx(cfg_.TxMemPool->LastUpdated());
    }
    if (!txns.empty() && cfg_.TxMemPool) gbt_->NotifyMempoolTx(cfg_.TxMemPool->LastUpdated());
}

namespace {

base::Error writeFile(const std::string& path, base::ByteSpan data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = base::Errorf("write {}: {}", path, std::strerror(errno));
            ::close(fd);
            return err;
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return base::Errorf("close {}: {}", path, std::strerror(errno));
    return {};
}

}  // namespace

base::Error genCertPair(const std::string& certFile, const std::string& keyFile,
                        const std::vector<std::string>& extraHosts) {
    rpcsLog().Info("Generating TLS certificates...");
    auto validUntil = std::chrono::system_clock::now() + std::chrono::hours(87600);
    auto pair = vornutil::NewTLSCertPair("vornd autogenerated cert", validUntil, extraHosts);
    if (!pair) return pair.error();
    if (auto err = writeFile(certFile, pair->cert, 0666)) return err;
    if (auto err = writeFile(keyFile, pair->key, 0600)) {
        ::unlink(certFile.c_str());
        return err;
    }
    rpcsLog().Info("Done generating TLS certificates");
    return {};
}

base::Result<authResult> rpcServer::checkAuth(const std::optional<std::string_view>& header,
                                              bool require, std::string_view remoteAddr) const {
    if (!header) {
        if (!require) return authResult{};
        if (noteAuthFailure(remoteAddr))
            rpcsLog().Warnf("RPC authentication failure from {}", remoteAddr);
        return base::Fail(base::New("auth failure"));
    }
    auto d = internal::sha256(*header);
    if (CRYPTO_memcmp(d.data(), limitauthsha_.data(), d.size()) == 0)
        return authResult{true, false};
    if (CRYPTO_memcmp(d.data(), authsha_.data(), d.size()) == 0) return authResult{true, true};
    if (noteAuthFailure(remoteAddr))
        rpcsLog().Warnf("RPC authentication failure from {}", remoteAddr);
    return base::Fail(base::New("auth failure"));
}

// Failures of one host are logged one by one only at the start of each period, so a
// guesser cannot flood the log; the table of hosts is bounded, and hosts beyond it
// share one count.
struct rpcServer::authFailureLog {
    static constexpr size_t maxHosts = 1024;
    static constexpr std::chrono::seconds period{60};

    std::mutex mu;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // Host to the failures counted since its logged line.
    std::unordered_map<std::string, uint64_t> hosts;
    uint64_t others = 0;

    // The summary lines of the period so far; starts a new one.
    std::vector<std::string> takeLocked() {
        std::vector<std::string> lines;
        auto d = std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
        for (const auto& [host, n] : hosts) {
            if (n == 0) continue;
            lines.push_back(
                fmt::format("{} more RPC authentication failures from {} in the last {}", n, host,
                            base::FormatDuration(d)));
        }
        if (others > 0) {
            lines.push_back(
                fmt::format("{} RPC authentication failures from other addresses in the last {}",
                            others, base::FormatDuration(d)));
        }
        hosts.clear();
        others = 0;
        since = std::chrono::steady_clock::now();
        return lines;
    }
};

namespace {

// "1.2.3.4:5" and "[::1]:5" without the port: a client's port changes per connection.
std::string_view hostOf(std::string_view remote) {
    auto colon = remote.rfind(':');
    if (colon == std::string_view::npos) return remote;
    auto host = remote.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

bool rpcServer::noteAuthFailure(std::string_view remoteAddr) const {
    auto& l = *authFails_;
    std::vector<std::string> lines;
    bool logIt = false;
    {
        std::lock_guard lk(l.mu);
        if (std::chrono::steady_clock::now() - l.since >= l.period) lines = l.takeLocked();
        std::string host(hostOf(remoteAddr));
        if (auto it = l.hosts.find(host); it != l.hosts.end()) {
            it->second++;
        } else if (l.hosts.size() < l.maxHosts) {
            l.hosts.emplace(std::move(host), 0);
            logIt = true;
        } else {
            l.others++;
        }
    }
    for (const auto& line : lines) rpcsLog().Warn(line);
    return logIt;
}

void rpcServer::flushAuthFailures() const {
    std::vector<std::string> lines;
    {
        std::lock_guard lk(authFails_->mu);
        lines = authFails_->takeLocked();
    }
    for (const auto& line : lines) rpcsLog().Warn(line);
}

authResult rpcServer::checkLogin(std::string_view user, std::string_view pass) const {
    auto d = internal::authDigest(user, pass);
    bool admin = CRYPTO_memcmp(d.data(), authsha_.data(), d.size()) == 0;
    bool limited = CRYPTO_memcmp(d.data(), limitauthsha_.data(), d.size()) == 0;
    return authResult{admin || limited, admin};
}

bool rpcServer::limitConnections(std::string_view remoteAddr) const {
    if (numClients_.load() + 1 > maxClients_) {
        rpcsLog().Infof("Max RPC clients exceeded [{}] - disconnecting client {}", maxClients_,
                        remoteAddr);
        return true;
    }
    return false;
}

namespace {

// The largest body answered on an I/O thread: decoding it must stay cheap.
constexpr size_t quickBodyLimit = 16 * 1024;

}  // namespace

std::string rpcServer::singleReply(const base::Result<zoltjson::Request>& req, bool isAdmin,
                                   const closeChan& closed) {
    static const zoltjson::Value null;
    std::optional<std::string> reply;
    if (!req) {
        auto e = zoltjson::NewRPCError(zoltjson::ErrRPCParse.Code,
                                       "Failed to parse request: " + req.error().Message());
        reply = errorReply("1.0", null, e, "Failed to create reply");
    } else {
        reply = processRequest(*req, isAdmin, closed);
    }
    return reply ? std::move(*reply) : std::string();
}

std::optional<std::string> rpcServer::quickReply(std::string_view body, bool isAdmin,
                                                 std::optional<zoltjson::Request>& decoded,
                                                 bool alone) {
    if (body.size() > quickBodyLimit || (!body.empty() && body[0] == '[')) return std::nullopt;
    auto req = zoltjson::DecodeRequest(body);
    if (req && handlers_.contains(req->Method) && !quick_.contains(req->Method) &&
        !(alone && alone_.contains(req->Method))) {
        if (auto out = keptReply(*req, isAdmin)) return out;
        decoded = std::move(*req);
        return std::nullopt;
    }
    // Quick and alone handlers never wait on their client, so nothing watches for it
    // leaving.
    static const closeChan never = newCloseChan();
    return singleReply(req, isAdmin, never);
}

std::optional<std::string> rpcServer::keptReply(const zoltjson::Request& r, bool isAdmin) {
    // Only the node's own getblock keeps replies; every case that is not a plain call
    // answered from them goes the usual way.
    if (&handlers_ != &rpcHandlers() || r.Method != "getblock") return std::nullopt;
    if (!isAdmin && !rpcLimited().contains(r.Method)) return std::nullopt;
    if (!r.Params || r.ID.is_null()) return std::nullopt;
    auto parsed = parseCmd(r);
    if (parsed.err) return std::nullopt;
    auto res = keptGetBlock(*this, parsed.cmd);
    if (!res) return std::nullopt;
    auto reply = createMarshalledReply(r.Jsonrpc, r.ID, res->result, res->err);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

std::string rpcServer::jsonRPCReply(std::string_view body, bool isAdmin, const closeChan& closed) {
    static const zoltjson::Value null;
    if (body.empty() || body[0] != '[')
        return singleReply(zoltjson::DecodeRequest(body), isAdmin, closed);

    // Counted before decoding: a body of small elements would otherwise become
    // millions of values and replies.
    if (countBatchRequests(body, maxBatchRequests) > maxBatchRequests) {
        auto reply = errorReply("2.0", null, batchTooLargeError(), "Failed to create reply");
        return reply ? std::move(*reply) : std::string();
    }
    auto batch = zoltjson::ParseJSON(body);
    if (!batch || !batch->is_array()) {
        std::string msg = batch ? "json: cannot unmarshal into a batch" : batch.error().Message();
        auto e =
            zoltjson::NewRPCError(zoltjson::ErrRPCParse.Code, "Failed to parse request: " + msg);
        auto reply = errorReply("2.0", null, e, "Failed to create reply");
        return reply ? std::move(*reply) : std::string();
    }
    const auto& elems = batch->get_array();
    if (elems.empty()) {
        auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                       "Invalid request: empty batch");
        auto reply = errorReply("2.0", null, e, "Failed to marshal reply");
        return reply ? std::move(*reply) : std::string();
    }
    std::string out;
    bool any = false;
    const uint64_t replyLimit = maxBatchReply();
    for (const auto& elem : elems) {
        std::optional<std::string> reply;
        auto req = zoltjson::RequestFromValue(elem);
        if (!req) {
            auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                           "Invalid request: " + req.error().Message());
            reply = errorReply("", null, e, "Failed to create reply");
        } else {
            reply = processRequest(*req, isAdmin, closed);
        }
        if (!reply) continue;
        if (out.size() + reply->size() + 2 > replyLimit) {
            // What was answered stays. This request ran, but its reply gives way to
            // the error; the rest of the batch is not run.
            reply = errorReply("2.0", null, batchReplyTooLargeError(replyLimit),
                               "Failed to create reply");
            if (!reply) break;
            out.push_back(any ? ',' : '[');
            appendReply(out, reply);
            any = true;
            break;
        }
        out.push_back(any ? ',' : '[');
        appendReply(out, reply);
        any = true;
    }
    if (any) out.push_back(']');
    return out;
}

size_t countBatchRequests(std::string_view body, size_t limit) {
    size_t depth = 0, commas = 0;
    bool inString = false, escaped = false, any = false;
    for (char c : body) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                any = any || depth == 1;
                break;
            case '[':
            case '{':
                any = any || depth == 1;
                depth++;
                break;
            case ']':
            case '}':
                if (depth > 0 && --depth == 0) return commas + (any ? 1 : 0);
                break;
            case ',':
                if (depth == 1 && ++commas > limit) return limit + 1;
                break;
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            default:
                any = any || depth == 1;
                break;
        }
    }
    return std::min(commas + (any ? 1 : 0), limit + 1);
}

zoltjson::RPCError batchTooLargeError() {
    return zoltjson::NewRPCError(
        zoltjson::ErrRPCInvalidRequest.Code,
        fmt::format("Invalid request: batch of more than {} requests", maxBatchRequests));
}

zoltjson::RPCError batchReplyTooLargeError(uint64_t limit) {
    return zoltjson::NewRPCError(
        zoltjson::ErrRPCInvalidRequest.Code,
        fmt::format("Invalid request: batch replies over {} bytes, the batch was cut short",
                    limit));
}

std::optional<std::string> rpcServer::processRequest(const zoltjson::Request& r, bool isAdmin,
                                                     const closeChan& closed) {
    rpcReply res;
    if (!isAdmin && !rpcLimited().contains(r.Method)) {
        res.err = zoltjson::AsError(rpcInvalidError("limited user not authorized for this method"));
    } else {
        if (r.Method.empty() || !r.Params) {
            auto e = zoltjson::NewRPCError(zoltjson::ErrRPCInvalidRequest.Code,
                                           "Invalid request: malformed");
            return errorReply(r.Jsonrpc, r.ID, e, "Failed to marshal reply");
        }
        // A notification: nothing runs and nothing is answered.
        if (r.ID.is_null()) return std::nullopt;
        auto parsed = parseCmd(r);
        if (parsed.err)
            res.err = zoltjson::AsError(*parsed.err);
        else
            res = standardCmdResult(parsed, closed);
    }
    auto reply = createMarshalledReply(r.Jsonrpc, r.ID, res.result, res.err);
    if (!reply) {
        rpcsLog().Errorf("Failed to marshal reply: {}", reply.error());
        return std::nullopt;
    }
    return std::move(*reply);
}

parsedRPCCmd rpcServer::parseCmd(const zoltjson::Request& r) const {
    parsedRPCCmd p;
    p.jsonrpc = r.Jsonrpc;
    p.id = r.ID;
    p.method = r.Method;
    auto cmd = zoltjson::UnmarshalCmd(r);
    if (cmd) {
        p.cmd = std::move(*cmd);
        return p;
    }
    auto* e = cmd.error().As<zoltjson::Error>();
    if (e && e->ErrorCode == zoltjson::ErrUnregisteredMethod)
        p.err = zoltjson::ErrRPCMethodNotFound;
    else
        p.err = rpcInvalidError("Failed to parse request: {}", cmd.error().Message());
    return p;
}

rpcReply rpcServer::standardCmdResult(const parsedRPCCmd& cmd, const closeChan& closed) {
    if (auto it = handlers_.find(cmd.method); it != handlers_.end())
        return it->second(*this, cmd.cmd, closed);
    if (rpcAskWallet().contains(cmd.method)) return handleAskWallet(*this, cmd.cmd, closed);
    if (rpcUnimplemented().contains(cmd.method)) return handleUnimplemented(*this, cmd.cmd, closed);
    return {{}, zoltjson::AsError(zoltjson::ErrRPCMethodNotFound)};
}

// ---------------------------------------------------------------------------------
// TLS and listeners.

class tlsServerConfig {
  public:
    asio::ssl::context ctx{asio::ssl::context::tls_server};
};

base::Result<std::shared_ptr<tlsServerConfig>> newTLSServerConfig(std::string_view certPEM,
                                                                  std::string_view keyPEM) {
    auto c = std::make_shared<tlsServerConfig>();
    error_code ec;
    c->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
    if (ec) return base::Fail(base::Errorf("tls: {}", ec.message()));
    if (SSL_CTX_set_min_proto_version(c->ctx.native_handle(), TLS1_2_VERSION) != 1)
        return base::Fail(base::New("tls: cannot require TLS 1.2"));
    c->ctx.use_certificate_chain(asio::buffer(certPEM.data(), certPEM.size()), ec);
    if (ec) return base::Fail(base::Errorf("tls: failed to load certificate: {}", ec.message()));
    c->ctx.use_private_key(asio::buffer(keyPEM.data(), keyPEM.size()), asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("tls: failed to load private key: {}", ec.message()));
    if (SSL_CTX_check_private_key(c->ctx.native_handle()) != 1)
        return base::Fail(base::New("tls: private key does not match public key"));
    return c;
}

rpcListener::rpcListener(rpcListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      v6_(o.v6_),
      port_(o.port_),
      addr_(std::move(o.addr_)),
      tls_(std::move(o.tls_)) {}

rpcListener& rpcListener::operator=(rpcListener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        v6_ = o.v6_;
        port_ = o.port_;
        addr_ = std::move(o.addr_);
        tls_ = std::move(o.tls_);
    }
    return *this;
}

rpcListener::~rpcListener() {
    if (fd_ >= 0) ::close(fd_);
}

int rpcListener::releaseFD() { return std::exchange(fd_, -1); }

namespace {

std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

base::Result<rpcListener> listenRPC(std::string_view network, std::string_view addr,
                                    std::shared_ptr<tlsServerConfig> tls) {
    bool v6 = network == "tcp6";
    if (!v6 && network != "tcp4") return base::Fail(base::Errorf("unknown network {}", network));
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return base::Fail(base::Errorf("address {}: missing port in address", addr));
    std::string host(addr.substr(0, colon));
    std::string portText(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    try {
        size_t used = 0;
        port = std::stoul(portText, &used);
        if (used != portText.size() || port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
        return base::Fail(base::Errorf("address {}: invalid port", addr));
    }
    asio::ip::address ip;
    if (host.empty()) {
        ip = v6 ? asio::ip::address(asio::ip::address_v6::any())
                : asio::ip::address(asio::ip::address_v4::any());
    } else {
        error_code ec;
        ip = asio::ip::make_address(host, ec);
        if (ec) return base::Fail(base::Errorf("'{}' is not a valid IP address", host));
        if (ip.is_v6() != v6)
            return base::Fail(base::Errorf("address {}: not a {} address", addr, network));
    }
    asio::io_context tmp;
    tcp::acceptor acc(tmp);
    tcp::endpoint ep(ip, static_cast<uint16_t>(port));
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && v6) acc.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Errorf("listen {} {}: {}", network, addr, ec.message()));
    auto local = acc.local_endpoint(ec);
    if (ec) return base::Fail(base::Errorf("listen {} {}: {}", network, addr, ec.message()));
    rpcListener l;
    l.v6_ = v6;
    l.port_ = local.port();
    l.addr_ = endpointText(local);
    l.tls_ = std::move(tls);
    l.fd_ = acc.release(ec);
    if (ec) return base::Fail(base::Errorf("listen {} {}: {}", network, addr, ec.message()));
    return l;
}

// ---------------------------------------------------------------------------------
// The HTTP transport.

namespace internal {

namespace {

// Threads for handlers: one is started whenever a request finds none idle, so a
// handler that blocks (a long poll, a block submission) never holds up another.
class handlerPool {
  public:
    ~handlerPool() { Join(); }

    // False when the job needs a new thread and none can be started; the job is
    // dropped then.
    bool Submit(std::function<void()> f) {
        std::unique_lock lk(mu_);
        q_.push_back(std::move(f));
        if (q_.size() <= idle_) {
            // Woken after the unlock, the idle thread does not wait for the mutex at once.
            lk.unlock();
            cv_.notify_one();
            return true;
        }
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::exception& e) {
            q_.pop_back();
            rpcsLog().Errorf("Can't start a thread for an RPC request: {}", e.what());
            return false;
        }
        return true;
    }

    // Runs what is queued, then ends the threads.
    void Join() {
        std::vector<std::thread> ts;
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            cv_.notify_all();
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
    }

  private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            idle_++;
            cv_.wait(lk, [&] { return !q_.empty() || stop_; });
            idle_--;
            if (q_.empty()) return;
            auto f = std::move(q_.front());
            q_.pop_front();
            lk.unlock();
            runJob(f);
            f = nullptr;
            lk.lock();
        }
    }

    // A job that throws ends itself, not the process: the jobs catch what they can
    // answer, this is the last stop.
    static void runJob(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            rpcsLog().Errorf("RPC handler thread: unexpected exception: {}", e.what());
        } catch (...) {
            rpcsLog().Error("RPC handler thread: unexpected exception");
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    size_t idle_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// The largest header block read, and how many pipelined bytes are buffered while a
// handler runs before the connection stops being watched.
constexpr uint32_t headerLimit = 64 * 1024;
constexpr size_t pipelineLimit = 1 << 20;
constexpr size_t readChunk = 16 * 1024;
// What a connection buffers at most: bodies pass through into the request, so this
// bounds what is held while a chunk line or the trailers are awaited.
constexpr size_t bufferLimit = pipelineLimit + readChunk;
// How long a closing connection drains what the client still sends, so our last
// reply is not lost to a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr size_t maxIOThreads = 32;
constexpr size_t lingerLimit = 1 << 20;

// The stock request parser throws from inside the read for a field it cannot store
// (over 64 KB, which the trailers of a chunked body may carry, as they are outside
// the header limit). Here such fields are a malformed request, and the trailers have
// a limit of their own.
class requestParser final : public http::request_parser<http::string_body> {
  private:
    // Field name and value lengths the message can store.
    static constexpr size_t maxFieldText = std::numeric_limits<uint16_t>::max() - 2;

    void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                       error_code& ec) override {
        if (is_header_done()) trailerBytes_ += nameText.size() + value.size() + 4;
        if (nameText.size() > maxFieldText || value.size() > maxFieldText ||
            trailerBytes_ > headerLimit) {
            ec = http::error::header_limit;
            return;
        }
        try {
            get().insert(name, nameText, value);
        } catch (const std::exception&) {
            ec = http::error::bad_alloc;
        }
    }

    size_t trailerBytes_ = 0;
};

class connBase {
  public:
    virtual ~connBase() = default;
    virtual void Close() = 0;
};

// A malformed request, as opposed to a connection that ended.
bool badRequest(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string_view pathOf(std::string_view target) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto p = target.find('/', target.find("//") + 2);
        target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
    }
    return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

struct serverIO {
    struct listenerState {
        std::unique_ptr<tcp::acceptor> acc;
        std::string addr;
        std::shared_ptr<tlsServerConfig> tls;
    };

    rpcServer& srv;
    uint32_t timeout;  // seconds, 0 for none
    std::mutex mu;
    std::unordered_map<connBase*, std::weak_ptr<connBase>> conns;
    bool closing = false;
    base::WaitGroup wg;
    handlerPool pool;
    std::atomic<uint64_t> handedOff{0};
    // One context per I/O thread, each run by its thread alone, so a connection's work
    // never meets another thread's lock. The first also holds the listeners and the
    // summary timer.
    asio::io_context io{1};
    std::vector<std::unique_ptr<asio::io_context>> more;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    size_t nextConn = 0;
    // The connections each context serves, HTTP and websocket; the first context's
    // listeners and timer count as one.
    std::array<std::atomic<int>, maxIOThreads> seated{1};
    std::vector<listenerState> listeners;
    asio::steady_timer authTimer{io};

    serverIO(rpcServer& s, uint32_t t) : srv(s), timeout(t) {}

    void accept(size_t i);
    template <class Stream>
    void startConn(Stream s, std::string remote, size_t ctx);
    void remove(connBase* c) {
        std::lock_guard lk(mu);
        conns.erase(c);
    }
    // An I/O thread. An exception out of a handler (one the connections do not turn
    // into an answer) costs that connection only; the thread goes on.
    void run(asio::io_context& ctx) {
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (const std::exception& e) {
                rpcsLog().Errorf("RPC server: unexpected exception: {}", e.what());
            } catch (...) {
                rpcsLog().Error("RPC server: unexpected exception");
            }
        }
    }
    // Logs the summary of failed authentications once per period.
    void scheduleAuthSummary() {
        authTimer.expires_after(rpcServer::authFailureLog::period);
        authTimer.async_wait([this](error_code ec) {
            if (ec) return;
            srv.flushAuthFailures();
            scheduleAuthSummary();
        });
    }
    // Runs f on ex when the I/O threads run, else here, and waits for it.
    template <class F>
    auto onIO(const asio::any_io_executor& ex, F f) {
        if (threads.empty()) return f();
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto fut = task.get_future();
        asio::post(ex, [&task] { task(); });
        return fut.get();
    }
    void shutdownAll();
    // Where the next accepted connection lives: the context serving the fewest, the
    // contexts in turn among equals, so that while there are no more connections than
    // threads each has a thread of its own (only the accept handlers, all on the first
    // context's thread, call it).
    size_t connContext() {
        const size_t n = more.size() + 1;
        size_t first = nextConn++ % n, best = first;
        for (size_t k = 1; k < n; k++) {
            size_t i = (first + k) % n;
            if (seated[i].load(std::memory_order_relaxed) <
                seated[best].load(std::memory_order_relaxed))
                best = i;
        }
        return best;
    }
    asio::any_io_executor executorOf(size_t i) {
        return i == 0 ? asio::any_io_executor(io.get_executor())
                      : asio::any_io_executor(more[i - 1]->get_executor());
    }
    // Held by a connection for as long as it lives on context i.
    std::shared_ptr<const void> seat(size_t i) {
        struct held {
            std::atomic<int>& n;
            ~held() { n.fetch_sub(1, std::memory_order_relaxed); }
        };
        seated[i].fetch_add(1, std::memory_order_relaxed);
        return std::make_shared<held>(seated[i]);
    }
    // Whether context i serves one connection only.
    bool alone(size_t i) const { return seated[i].load(std::memory_order_relaxed) == 1; }
};

namespace {

template <class Stream>
class httpConn : public connBase, public std::enable_shared_from_this<httpConn<Stream>> {
  public:
    httpConn(serverIO& io, Stream s, std::string remote, size_t ctx)
        : io_(io),
          srv_(io.srv),
          stream_(std::move(s)),
          exec_(stream_.get_executor()),
          timer_(exec_),
          deadlineTimer_(exec_),
          remote_(std::move(remote)),
          ctx_(ctx),
          seat_(io.seat(ctx)) {
        // Reads take what the buffer has room for, at least 512 bytes: with a chunk's
        // room a request usually comes in one read, not one per 512 bytes, each with
        // its own trip through the poll.
        buf_.reserve(readChunk);
    }

    ~httpConn() override {
        release();
        io_.remove(this);
    }

    void Start() {
        if constexpr (isTLS) {
            arm();
            stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code ec) {
                                        if (ec) return self->closeNow();
                                        self->readHeader(false);
                                    });
        } else {
            readHeader(true);
        }
    }

    void Close() override {
        asio::post(exec_, [self = this->shared_from_this()] { self->closeNow(); });
    }

  private:
    static constexpr bool isTLS = !std::is_same_v<Stream, tcp::socket>;
    using parser_t = requestParser;
    using response_t = http::response<http::string_body>;

    tcp::socket& sock() { return beast::get_lowest_layer(stream_); }

    // The inactivity and header deadline; 0 seconds turns it off. It is armed and
    // disarmed several times per request, so it only moves a time: its timer waits
    // for the earliest deadline set and, on waking, waits again for a later one.
    // Setting the timer itself each time costs a system call.
    void arm() {
        gen_++;
        if (io_.timeout == 0) {
            armed_ = false;
            return;
        }
        armed_ = true;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(io_.timeout);
        if (!deadlineWaiting_) waitDeadline();
    }
    void disarm() {
        gen_++;
        armed_ = false;
    }
    void waitDeadline() {
        deadlineWaiting_ = true;
        deadlineTimer_.expires_at(deadline_);
        deadlineTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
            self->deadlineWaiting_ = false;
            if (ec || !self->armed_ || self->gone_) return;
            if (std::chrono::steady_clock::now() < self->deadline_) return self->waitDeadline();
            self->closeNow();
        });
    }

    void release() {
        if (!counted_) return;
        counted_ = false;
        srv_.decrementClients();
    }

    void fire() {
        if (closed_) closed_->Close();
    }

    void closeNow() {
        if (gone_ && !sock().is_open()) return;
        gone_ = true;
        fire();
        disarm();
        timer_.cancel();
        deadlineTimer_.cancel();
        error_code ec;
        sock().shutdown(tcp::socket::shutdown_both, ec);
        sock().close(ec);
        release();
    }

    void readHeader(bool withDeadline) {
        parser_.emplace();
        parser_->header_limit(headerLimit);
        // The body's limit is set once its sender is known; a Content-Length over it
        // is refused then, not while the header is read.
        parser_->body_limit(boost::none);
        if (withDeadline) arm();
        reading_ = true;
        http::async_read_header(stream_, buf_, *parser_,
                                [self = this->shared_from_this()](error_code ec, size_t n) {
                                    self->reading_ = false;
                                    self->onHeader(ec, n);
                                });
    }

    // n: the header block's bytes.
    void onHeader(error_code ec, size_t n) {
        if (gone_) return;
        disarm();
        // The parser holds to its limit only from the first field it had not parsed in
        // one go, so what it takes depends on how the bytes came in; the limit is the
        // block's.
        if (!ec && n > headerLimit) ec = http::error::header_limit;
        if (ec) {
            if (badRequest(ec))
                return plainReply(http::status::bad_request, "400 Bad Request", false);
            return closeNow();
        }
        auto& req = parser_->get();
        keepAlive_ = req.keep_alive();
        version_ = req.version();
        std::optional<std::string_view> authHeader;
        if (auto it = req.find(http::field::authorization); it != req.end())
            authHeader = std::string_view(it->value().data(), it->value().size());

        if (pathOf(std::string_view(req.target().data(), req.target().size())) == "/ws") {
            auto auth = srv_.checkAuth(authHeader, false, remote_);
            if (!auth) return authFail();
            if (!beast::websocket::is_upgrade(req) || srv_.shuttingDown())
                return plainReply(http::status::bad_request, "400 Bad Request.", false);
            // The stream moves to the websocket; this connection is done with it.
            gone_ = true;
            deadlineTimer_.cancel();
            return upgradeWebsocket(
                srv_, std::move(stream_), parser_->release(), remote_, *auth,
                [&io = io_](std::function<void()> f) { return io.pool.Submit(std::move(f)); },
                std::move(seat_));
        }

        if (srv_.limitConnections(remote_))
            return plainReply(http::status::service_unavailable, "503 Too busy.  Try again later.",
                              false);
        srv_.incrementClients();
        counted_ = true;
        auto auth = srv_.checkAuth(authHeader, true, remote_);
        if (!auth) return authFail();
        isAdmin_ = auth->isAdmin;
        if (srv_.shuttingDown()) {
            keepAlive_ = false;
            return jsonReply(std::string(), true);
        }
        if (auto n = parser_->content_length(); n && *n > srv_.maxRequestBody())
            return bodyTooLarge();
        parser_->body_limit(srv_.maxRequestBody());
        auto expect = req[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            writing_ = true;
            arm();
            return asio::async_write(stream_, asio::buffer(cont.data(), cont.size()),
                                     [self = this->shared_from_this()](error_code ec, size_t) {
                                         self->writing_ = false;
                                         if (ec || self->gone_) return self->closeNow();
                                         self->readBody();
                                     });
        }
        readBody();
    }

    void readBody() {
        // A body the header's read already buffered is parsed here: a read that needs
        // no bytes would post its completion, one more trip through the poll.
        if (!parser_->is_done() && buf_.size() > 0) {
            error_code ec;
            buf_.consume(parser_->put(buf_.data(), ec));
            if (ec && ec != http::error::need_more) return onBody(ec);
        }
        if (parser_->is_done()) return gotBody();
        arm();
        reading_ = true;
        http::async_read_some(stream_, buf_, *parser_,
                              [self = this->shared_from_this()](error_code ec, size_t) {
                                  self->reading_ = false;
                                  self->onBody(ec);
                              });
    }

    void onBody(error_code ec) {
        if (gone_) return;
        if (!ec) return readBody();
        disarm();
        if (ec == http::error::body_limit) return bodyTooLarge();
        if (badRequest(ec))
            return plainReply(http::status::bad_request,
                              fmt::format("400 error reading JSON message: {}", ec.message()),
                              false);
        closeNow();
    }

    void gotBody() {
        disarm();
        std::string body = std::move(parser_->get().body());
        parser_.reset();
        // A request that needs no waiting handler is answered here: the hop to a
        // handler thread and back would cost more than the request.
        std::optional<zoltjson::Request> decoded;
        try {
            if (auto out = srv_.quickReply(body, isAdmin_, decoded, io_.alone(ctx_)))
                return jsonReply(std::move(*out));
        } catch (const std::exception& e) {
            rpcsLog().Errorf("Failed to serve request from {}: {}", remote_, e.what());
            return plainReply(http::status::bad_request, "400 Bad Request.", false);
        }
        io_.handedOff.fetch_add(1, std::memory_order_relaxed);
        closed_ = newCloseChan();
        inHandler_ = true;
        bool queued = io_.pool.Submit([self = this->shared_from_this(), body = std::move(body),
                                       decoded = std::move(decoded), admin = isAdmin_,
                                       closed = closed_]() mutable {
            // A request that throws is answered 400 on a closing connection; the
            // server goes on.
            std::optional<std::string> out;
            try {
                out =
                    decoded
                        ? self->srv_.processRequest(*decoded, admin, closed).value_or(std::string())
                        : self->srv_.jsonRPCReply(body, admin, closed);
            } catch (const std::exception& e) {
                rpcsLog().Errorf("Failed to serve request from {}: {}", self->remote_, e.what());
            }
            body = std::string();
            asio::post(self->exec_, [self, out = std::move(out)]() mutable {
                self->onReplyReady(std::move(out));
            });
        });
        if (!queued) {
            inHandler_ = false;
            closed_.reset();
            return plainReply(http::status::service_unavailable, "503 Too busy.  Try again later.",
                              false);
        }
        watch();
    }

    // A read kept pending while the handler runs: its failure is the close signal,
    // and bytes of a pipelined request wait in the buffer.
    void watch() {
        if (reading_ || gone_ || eof_ || buf_.size() >= pipelineLimit) return;
        reading_ = true;
        stream_.async_read_some(buf_.prepare(readChunk),
                                [self = this->shared_from_this()](error_code ec, size_t n) {
                                    self->reading_ = false;
                                    self->onWatch(ec, n);
                                });
    }

    void onWatch(error_code ec, size_t n) {
        bool cancelled = std::exchange(cancelling_, false);
        if (gone_) return;
        if (ec == asio::error::operation_aborted && cancelled) {
            wantHeader_ = false;
            return readHeader(false);
        }
        if (ec) {
            eof_ = true;
            fire();
            if (!inHandler_ && !writing_) closeNow();
            return;
        }
        buf_.commit(n);
        if (lingering_) {
            lingered_ += buf_.size();
            buf_.consume(buf_.size());
            return lingered_ < lingerLimit ? watch() : closeNow();
        }
        if (inHandler_ || writing_) return watch();
        if (wantHeader_) {
            wantHeader_ = false;
            readHeader(false);
        }
    }

    // No body: the request failed.
    void onReplyReady(std::optional<std::string> body) {
        inHandler_ = false;
        closed_.reset();
        if (gone_) return release();
        if (!body) return plainReply(http::status::bad_request, "400 Bad Request.", false);
        jsonReply(std::move(*body));
    }

    // bare: no body at all, not even the line feed.
    void jsonReply(std::string body, bool bare = false) {
        auto res = std::make_unique<response_t>(http::status::ok, version_);
        res->set(http::field::content_type, "application/json");
        if (!bare) body.push_back('\n');
        res->body() = std::move(body);
        res->content_length(res->body().size());
        res->keep_alive(keepAlive_ && !eof_);
        write(std::move(res), true);
    }

    void bodyTooLarge() {
        plainReply(http::status::bad_request,
                   "400 error reading JSON message: http: request body too large", false);
    }

    // The answer waits on the connection's timer: no thread is held, nor the client
    // slot, which goes back at once.
    void authFail() {
        release();
        keepAlive_ = false;
        gen_++;
        timer_.expires_after(authFailureDelay);
        timer_.async_wait([self = this->shared_from_this(), g = gen_](error_code ec) {
            if (ec || g != self->gen_ || self->gone_) return;
            self->plainReply(http::status::unauthorized, "401 Unauthorized.", true);
        });
    }

    void plainReply(http::status status, std::string_view text, bool wwwAuth) {
        auto res = std::make_unique<response_t>(status, version_ ? version_ : 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        if (wwwAuth) res->set(http::field::www_authenticate, "Basic realm=\"vornd RPC\"");
        res->body() = std::string(text) + "\n";
        res->content_length(res->body().size());
        res->keep_alive(false);
        keepAlive_ = false;
        write(std::move(res), false);
    }

    void write(std::unique_ptr<response_t> res, bool json) {
        // The slot is free before the client can see the reply, so its next request
        // never finds it still taken.
        release();
        res_ = std::move(res);
        sr_.emplace(*res_);
        jsonWrite_ = json;
        writing_ = true;
        writeSome();
    }

    void writeSome() {
        arm();
        http::async_write_some(
            stream_, *sr_,
            [self = this->shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
    }

    void onWrite(error_code ec) {
        if (ec) {
            writing_ = false;
            if (jsonWrite_ && !gone_)
                rpcsLog().Errorf("Failed to write marshalled reply: {}", ec.message());
            return closeNow();
        }
        if (!sr_->is_done()) return writeSome();
        writing_ = false;
        disarm();
        sr_.reset();
        res_.reset();
        release();
        if (gone_) return;
        if (eof_) return closeNow();
        if (!keepAlive_) return linger();
        arm();
        if (!reading_) return readHeader(false);
        // The pending read goes on as the next request's. When that request is already
        // buffered, its client may be waiting for this reply first: stop the read.
        wantHeader_ = true;
        if (buf_.size() > 0) {
            cancelling_ = true;
            error_code ec;
            sock().cancel(ec);
        }
    }

    // Stops sending and reads what the client still sends for a moment, then closes.
    void linger() {
        lingering_ = true;
        error_code ec;
        sock().shutdown(tcp::socket::shutdown_send, ec);
        gen_++;
        timer_.expires_after(lingerTime);
        timer_.async_wait([self = this->shared_from_this(), g = gen_](error_code ec) {
            if (!ec && g == self->gen_) self->closeNow();
        });
        if (!reading_) buf_.consume(buf_.size());
        watch();
    }

    serverIO& io_;
    rpcServer& srv_;
    Stream stream_;
    // Kept apart so other threads post to the connection without touching the stream.
    const asio::any_io_executor exec_;
    // For the reply to a failed login and the linger.
    asio::steady_timer timer_;
    asio::steady_timer deadlineTimer_;
    std::chrono::steady_clock::time_point deadline_;
    std::string remote_;
    const size_t ctx_;
    std::shared_ptr<const void> seat_;
    beast::flat_buffer buf_{bufferLimit};
    std::optional<parser_t> parser_;
    std::unique_ptr<response_t> res_;
    std::optional<http::response_serializer<http::string_body>> sr_;
    closeChan closed_;
    uint64_t gen_ = 0;
    unsigned version_ = 11;
    size_t lingered_ = 0;
    bool keepAlive_ = true;
    bool isAdmin_ = false;
    bool counted_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool inHandler_ = false;
    bool wantHeader_ = false;
    bool jsonWrite_ = false;
    bool eof_ = false;
    bool gone_ = false;
    bool lingering_ = false;
    bool cancelling_ = false;
    bool armed_ = false;
    bool deadlineWaiting_ = false;
};

}  // namespace

template <class Stream>
void serverIO::startConn(Stream s, std::string remote, size_t ctx) {
    auto c = std::make_shared<httpConn<Stream>>(*this, std::move(s), std::move(remote), ctx);
    {
        std::lock_guard lk(mu);
        if (closing) return;
        conns.emplace(c.get(), c);
    }
    // On the connection's own thread: its first read and deadline must not race the
    // handlers that thread runs for it.
    asio::post(executorOf(ctx), [c] { c->Start(); });
}

void serverIO::accept(size_t i) {
    auto& l = listeners[i];
    const size_t ctx = connContext();
    l.acc->async_accept(executorOf(ctx), [this, i, ctx](error_code ec, tcp::socket sock) {
        auto& l = listeners[i];
        if (ec) {
            if (!l.acc->is_open() || ec == asio::error::operation_aborted) {
                rpcsLog().Tracef("RPC listener done for {}", l.addr);
                wg.Done();
                return;
            }
            // Out of descriptors and the like: try again shortly rather than spin.
            auto t = std::make_shared<asio::steady_timer>(l.acc->get_executor(),
                                                          std::chrono::milliseconds(100));
            t->async_wait([this, i, t](error_code) { accept(i); });
            return;
        }
        error_code rec;
        auto ep = sock.remote_endpoint(rec);
        std::string remote = rec ? std::string("unknown") : endpointText(ep);
        // One connection that cannot be set up must not end the accepting.
        try {
            if (l.tls)
                startConn(asio::ssl::stream<tcp::socket>(std::move(sock), l.tls->ctx), remote, ctx);
            else
                startConn(std::move(sock), remote, ctx);
        } catch (const std::exception& e) {
            rpcsLog().Errorf("Can't serve RPC client {}: {}", remote, e.what());
        }
        accept(i);
    });
}

void serverIO::shutdownAll() {
    std::vector<std::weak_ptr<connBase>> live;
    {
        std::lock_guard lk(mu);
        closing = true;
        for (auto& [_, w] : conns) live.push_back(w);
    }
    for (auto& w : live)
        if (auto c = w.lock()) c->Close();
    pool.Join();
    work.clear();
    io.stop();
    for (auto& c : more) c->stop();
    for (auto& t : threads) t.join();
    threads.clear();
}

}  // namespace internal

// Defined here, where the transport is complete.
rpcServer::rpcServer(rpcserverConfig cfg, const rpcHandlerTable& handlers,
                     const std::set<std::string, std::less<>>& quick,
                     const std::set<std::string, std::less<>>& alone)
    : cfg_(std::move(cfg)),
      handlers_(handlers),
      quick_(quick),
      alone_(alone),
      help_(methodsOf(handlers), wsMethodNames()),
      shutdownReq_(base::MakeChan<std::monostate>(0)),
      authFails_(std::make_unique<authFailureLog>()),
      gbt_(std::make_shared<gbtWorkState>(cfg_.TimeSource)) {
    auto opts = vornd::config::cfg;
    config defaults;
    const config& c = opts ? *opts : defaults;
    if (!c.rpcuser.empty() && !c.rpcpass.empty())
        authsha_ = internal::authDigest(c.rpcuser, c.rpcpass);
    if (!c.rpclimituser.empty() && !c.rpclimitpass.empty())
        limitauthsha_ = internal::authDigest(c.rpclimituser, c.rpclimitpass);
    maxClients_ = opts ? c.rpcmaxclients : defaultMaxRPCClients;
    uint64_t blockSize = opts ? c.excessiveblocksize : defaultExcessiveBlockSize;
    maxBody_ = 2 * blockSize + envelopeAllowance;
    ntfnMgr_ = std::make_unique<wsNotificationManager>(*this);
    blockParts_ = *blockPartsCache::New(blockPartsCacheSize);
    startIO();
}

void rpcServer::startIO() {
    io_ = std::make_unique<internal::serverIO>(*this, cfg_.RPCAuthTimeout);
    for (auto& l : cfg_.Listeners) {
        internal::serverIO::listenerState st;
        // A strand: Stop closes the acceptor while its accept handler may be running.
        st.acc = std::make_unique<tcp::acceptor>(asio::make_strand(io_->io));
        st.addr = l.Addr();
        st.tls = l.TLS();
        error_code ec;
        bool v6 = l.v6_;
        int fd = l.releaseFD();
        if (fd >= 0) st.acc->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            rpcsLog().Errorf("Can't serve {}: {}", st.addr, ec.message());
            continue;
        }
        io_->listeners.push_back(std::move(st));
    }
}

void rpcServer::Start() {
    if (started_.fetch_add(1) + 1 != 1) return;
    rpcsLog().Trace("Starting RPC server");
    ntfnMgr_->Start();
    // Two threads per core: with the quick requests answered on them, the I/O threads do
    // the work of most requests, and up to twice as many keep-alive clients as cores
    // each have a thread of their own, on which a transaction they send is taken without
    // the hop to a handler thread and back. An idle thread only waits in its poll. The
    // first context's thread starts last, so the accept handlers only ever see contexts
    // that have their thread, and the accepts are made once every context is there to
    // be chosen.
    const unsigned n =
        std::clamp(2 * std::thread::hardware_concurrency(), 2u, unsigned(internal::maxIOThreads));
    for (unsigned i = 1; i < n; i++) {
        auto ctx = std::make_unique<asio::io_context>(1);
        io_->work.emplace_back(ctx->get_executor());
        try {
            io_->threads.emplace_back([this, c = ctx.get()] { io_->run(*c); });
        } catch (const std::exception& e) {
            io_->work.pop_back();
            rpcsLog().Errorf("Can't start an RPC server thread: {}", e.what());
            break;
        }
        io_->more.push_back(std::move(ctx));
    }
    for (size_t i = 0; i < io_->listeners.size(); i++) {
        io_->wg.Add(1);
        rpcsLog().Infof("RPC server listening on {}", io_->listeners[i].addr);
        io_->accept(i);
    }
    io_->scheduleAuthSummary();
    io_->work.emplace_back(io_->io.get_executor());
    try {
        io_->threads.emplace_back([this] { io_->run(io_->io); });
    } catch (const std::exception& e) {
        rpcsLog().Errorf("Can't start an RPC server thread: {}", e.what());
    }
}

uint64_t rpcServer::handedOff() const { return io_->handedOff.load(); }

base::Error rpcServer::Stop() {
    if (shutdown_.fetch_add(1) + 1 != 1) {
        rpcsLog().Info("RPC server is already in the process of shutting down");
        return {};
    }
    rpcsLog().Warn("RPC server shutting down");
    ntfnMgr_->Shutdown();
    ntfnMgr_->WaitForShutdown();
    for (auto& l : io_->listeners) {
        auto ec = io_->onIO(l.acc->get_executor(), [&l] {
            error_code ec;
            l.acc->close(ec);
            return ec;
        });
        if (ec) {
            auto err = base::New(ec.message());
            rpcsLog().Errorf("Problem shutting down rpc: {}", err);
            return err;
        }
    }
    io_->wg.Wait();
    rpcsLog().Info("RPC server shutdown complete");
    return {};
}

rpcServer::~rpcServer() {
    if (sub_) {
        std::lock_guard lk(sub_->mu);
        sub_->srv = nullptr;
    }
    if (!io_) return;
    if (started_.load() != 0 && shutdown_.load() == 0) Stop();
    io_->shutdownAll();
    io_.reset();
}

}  // namespace vornd::rpc
