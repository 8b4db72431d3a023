// Result records of the node's methods. They fix the JSON keys, their order and
// which members are left out when empty. A list member that is never left out is a
// List: written as null until the handler makes it, as [] when made empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zoltjson/value.h"

namespace zoltjson {

// Transactions.

struct ScriptSig {
    std::string Asm;
    std::string Hex;
};
// Neither key is dropped when empty, so an empty script is written as two empty strings.
ZOLT_RECORD(ScriptSig, ZF(Asm).json("asm"), ZF(Hex).json("hex"));

struct PrevOut {
    std::vector<std::string> Addresses;
    double Value = 0;
};
// Addresses disappears when there are none, while value is written even when it is 0.
ZOLT_RECORD(PrevOut, ZF(Addresses).json("addresses").omitempty(), ZF(Value).json("value"));

// A transaction input. A coinbase input is written with only "coinbase" and
// "sequence"; any other with "txid", "vout", "scriptSig" and "sequence".
struct Vin {
    std::string Coinbase;
    std::string Txid;
    uint32_t Vout = 0;
    // Qualified because the member has the same name as its type. An empty optional means no
    // script was set, which differs from a script with empty strings.
    std::optional<zoltjson::ScriptSig> ScriptSig;
    uint32_t Sequence = 0;

    // The coinbase text alone decides the layout: if it is left empty, the input is written in the
    // ordinary form with txid and vout.
    bool IsCoinBase() const { return !Coinbase.empty(); }
};
// This flat list cannot express the either-or layout of the output, which is why the record has
// its own zoltEncode as well.
ZOLT_RECORD(Vin, ZF(Coinbase).json("coinbase"), ZF(Txid).json("txid"), ZF(Vout).json("vout"),
            ZF(ScriptSig).json("scriptSig"), ZF(Sequence).json("sequence"));
// Has to be declared along with the record, so that code including this header can find the
// overload.
void zoltEncode(base::JSONWriter& w, const Vin& v);

// An input with the output it spends. A coinbase input is written as for Vin; any
// other adds "prevOut" before "sequence" when present.
struct VinPrevOut {
    std::string Coinbase;
    std::string Txid;
    uint32_t Vout = 0;
    std::optional<zoltjson::ScriptSig> ScriptSig;
    // Left empty when the spent output is not known, which drops the prevOut key.
    std::optional<zoltjson::PrevOut> PrevOut;
    uint32_t Sequence = 0;

    // The shared encoder reads Coinbase, Txid, Vout, ScriptSig, Sequence and this method by name
    // from both input records, so a rename here must be made in Vin too.
    bool IsCoinBase() const { return !Coinbase.empty(); }
};
// Lists prevOut between scriptSig and sequence, the same place the encoder gives it.
ZOLT_RECORD(VinPrevOut, ZF(Coinbase).json("coinbase"), ZF(Txid).json("txid"), ZF(Vout).json("vout"),
            ZF(ScriptSig).json("scriptSig"), ZF(PrevOut).json("prevOut"),
            ZF(Sequence).json("sequence"));
void zoltEncode(base::JSONWriter& w, const VinPrevOut& v);

// Describes an output script. Only asm and type are written unconditionally; the others vanish
// when empty.
struct ScriptPubKeyResult {
    std::string Asm;
    std::string Hex;
    // 0 means no count to report, since a zero is left out of the JSON.
    int32_t ReqSigs = 0;
    std::string Type;
    std::vector<std::string> Addresses;
};
ZOLT_RECORD(ScriptPubKeyResult, ZF(Asm).json("asm"), ZF(Hex).json("hex").omitempty(),
            ZF(ReqSigs).json("reqSigs").omitempty(), ZF(Type).json("type"),
            ZF(Addresses).json("addresses").omitempty());

struct Vout {
    double Value = 0;
    uint32_t N = 0;
    // Held by value, so the scriptPubKey object is present even if nothing was filled in.
    ScriptPubKeyResult ScriptPubKey;
};
ZOLT_RECORD(Vout, ZF(Value).json("value"), ZF(N).json("n"), ZF(ScriptPubKey).json("scriptPubKey"));

// Serves transactions with and without a block: leaving BlockHash, Confirmations, Time and
// Blocktime at their initial values removes those keys from the answer.
struct TxRawResult {
    std::string Hex;
    std::string Txid;
    std::string Hash;
    int32_t Size = 0;
    int32_t Version = 0;
    uint32_t LockTime = 0;
    // Has to be made by the handler even when it will stay empty, or clients see null where they
    // expect a list.
    List<zoltjson::Vin> Vin;
    List<zoltjson::Vout> Vout;
    std::string BlockHash;
    // A count of 0 is not written, so a client must read a missing key as zero confirmations.
    uint64_t Confirmations = 0;
    int64_t Time = 0;
    int64_t Blocktime = 0;
};
ZOLT_RECORD(TxRawResult, ZF(Hex).json("hex").omitempty(), ZF(Txid).json("txid"),
            ZF(Hash).json("hash").omitempty(), ZF(Size).json("size").omitempty(),
            ZF(Version).json("version"), ZF(LockTime).json("locktime"), ZF(Vin).json("vin"),
            ZF(Vout).json("vout"), ZF(BlockHash).json("blockhash").omitempty(),
            ZF(Confirmations).json("confirmations").omitempty(), ZF(Time).json("time").omitempty(),
            ZF(Blocktime).json("blocktime").omitempty());

// The decoded form of a transaction alone, without block data. No key is left out, so a version or
// lock time of 0 is still shown.
struct TxRawDecodeResult {
    std::string Txid;
    int32_t Version = 0;
    // Spelled differently from LockTime in TxRawResult, but both are written under the key
    // locktime.
    uint32_t Locktime = 0;
    List<zoltjson::Vin> Vin;
    List<zoltjson::Vout> Vout;
};
ZOLT_RECORD(TxRawDecodeResult, ZF(Txid).json("txid"), ZF(Version).json("version"),
            ZF(Locktime).json("locktime"), ZF(Vin).json("vin"), ZF(Vout).json("vout"));

struct SearchRawTransactionsResult {
    std::string Hex;
    std::string Txid;
    std::string Hash;
    // Size and Vsize are strings here, so they appear quoted in the JSON, while TxRawResult writes
    // its size as a number.
    std::string Size;
    std::string Vsize;
    int32_t Version = 0;
    uint32_t LockTime = 0;
    // Uses the input type that can carry the spent output, which is the main difference from
    // TxRawResult's list.
    List<VinPrevOut> Vin;
    List<zoltjson::Vout> Vout;
    std::string BlockHash;
    uint64_t Confirmations = 0;
    int64_t Time = 0;
    int64_t Blocktime = 0;
};
// Unlike in TxRawResult, hash and size are written even when empty.
ZOLT_RECORD(SearchRawTransactionsResult, ZF(Hex).json("hex").omitempty(), ZF(Txid).json("txid"),
            ZF(Hash).json("hash"), ZF(Size).json("size"), ZF(Vsize).json("vsize"),
            ZF(Version).json("version"), ZF(LockTime).json("locktime"), ZF(Vin).json("vin"),
            ZF(Vout).json("vout"), ZF(BlockHash).json("blockhash").omitempty(),
            ZF(Confirmations).json("confirmations").omitempty(), ZF(Time).json("time").omitempty(),
            ZF(Blocktime).json("blocktime").omitempty());

// P2sh is dropped when empty, so the handler can leave it unset for a script that has no such
// address to show.
struct DecodeScriptResult {
    std::string Asm;
    int32_t ReqSigs = 0;
    std::string Type;
    std::vector<std::string> Addresses;
    std::string P2sh;
};
ZOLT_RECORD(DecodeScriptResult, ZF(Asm).json("asm"), ZF(ReqSigs).json("reqSigs").omitempty(),
            ZF(Type).json("type"), ZF(Addresses).json("addresses").omitempty(),
            ZF(P2sh).json("p2sh").omitempty());

// Blocks and chain.

struct GetBlockVerboseResult {
    std::string Hash;
    // Signed, whereas the transaction results use an unsigned count, so a negative value can be
    // reported here.
    int64_t Confirmations = 0;
    int32_t StrippedSize = 0;
    int32_t Size = 0;
    int64_t Height = 0;
    int32_t Version = 0;
    std::string VersionHex;
    std::string MerkleRoot;
    // Tx takes plain ids and RawTx decoded transactions. Both are dropped when empty, so filling
    // just one of them decides which of the keys tx and rawtx the client sees.
    std::vector<std::string> Tx;
    std::vector<TxRawResult> RawTx;
    int64_t Time = 0;
    uint32_t Nonce = 0;
    std::string Bits;
    double Difficulty = 0;
    // Written even when empty, so a block without a predecessor shows an empty string; NextHash is
    // left out instead.
    std::string PreviousHash;
    std::string NextHash;
};
ZOLT_RECORD(GetBlockVerboseResult, ZF(Hash).json("hash"), ZF(Confirmations).json("confirmations"),
            ZF(StrippedSize).json("strippedsize"), ZF(Size).json("size"), ZF(Height).json("height"),
            ZF(Version).json("version"), ZF(VersionHex).json("versionHex"),
            ZF(MerkleRoot).json("merkleroot"), ZF(Tx).json("tx").omitempty(),
            ZF(RawTx).json("rawtx").omitempty(), ZF(Time).json("time"), ZF(Nonce).json("nonce"),
            ZF(Bits).json("bits"), ZF(Difficulty).json("difficulty"),
            ZF(PreviousHash).json("previousblockhash"),
            ZF(NextHash).json("nextblockhash").omitempty());

// Repeats the header part of GetBlockVerboseResult with some other widths: Height is 32-bit and
// Nonce 64-bit here, the reverse of the block record.
struct GetBlockHeaderVerboseResult {
    std::string Hash;
    int64_t Confirmations = 0;
    int32_t Height = 0;
    int32_t Version = 0;
    std::string VersionHex;
    std::string MerkleRoot;
    int64_t Time = 0;
    uint64_t Nonce = 0;
    std::string Bits;
    double Difficulty = 0;
    // Left out when empty, unlike the same key in the block result.
    std::string PreviousHash;
    std::string NextHash;
};
ZOLT_RECORD(GetBlockHeaderVerboseResult, ZF(Hash).json("hash"),
            ZF(Confirmations).json("confirmations"), ZF(Height).json("height"),
            ZF(Version).json("version"), ZF(VersionHex).json("versionHex"),
            ZF(MerkleRoot).json("merkleroot"), ZF(Time).json("time"), ZF(Nonce).json("nonce"),
            ZF(Bits).json("bits"), ZF(Difficulty).json("difficulty"),
            ZF(PreviousHash).json("previousblockhash").omitempty(),
            ZF(NextHash).json("nextblockhash").omitempty());

// Pairs the hash with its height, so a client gets both from one answer.
struct GetBestBlockResult {
    std::string Hash;
    int32_t Height = 0;
};
ZOLT_RECORD(GetBestBlockResult, ZF(Hash).json("hash"), ZF(Height).json("height"));

struct SoftForkReject {
    bool Status = false;
};
// The one record here declared with ZOLT_INLINE_RECORD; keep that when adding a field.
ZOLT_INLINE_RECORD(SoftForkReject, ZF(Status).json("status"));

struct SoftForkDescription {
    std::string ID;
    uint32_t Version = 0;
    // A nested object rather than a flag, so the status is read as reject.status.
    SoftForkReject Reject;
};
ZOLT_RECORD(SoftForkDescription, ZF(ID).json("id"), ZF(Version).json("version"),
            ZF(Reject).json("reject"));

// The deployment's name is not a field: it is the key in the Bip9SoftForks map.
struct Bip9SoftForkDescription {
    std::string Status;
    uint8_t Bit = 0;
    int64_t StartTime = 0;
    int64_t Timeout = 0;
    int32_t Since = 0;
};
ZOLT_RECORD(Bip9SoftForkDescription, ZF(Status).json("status"), ZF(Bit).json("bit"),
            ZF(StartTime).json("startTime"), ZF(Timeout).json("timeout"), ZF(Since).json("since"));

struct GetBlockChainInfoResult {
    std::string Chain;
    int32_t Blocks = 0;
    int32_t Headers = 0;
    std::string BestBlockHash;
    double Difficulty = 0;
    int64_t MedianTime = 0;
    // Dropped at exactly 0, so a client may not find the key when no progress has been set.
    double VerificationProgress = 0;
    uint64_t SyncHeight = 0;
    bool Pruned = false;
    // Pruned is written either way, but this height appears only when it is not 0.
    int32_t PruneHeight = 0;
    std::string ChainWork;
    // The elements are optionals, so a reader must allow for an empty entry. The list itself is
    // null until made.
    List<std::optional<SoftForkDescription>> SoftForks;
    // A std::map, so the deployments come out sorted by name and the output order is stable
    // between calls.
    std::map<std::string, std::optional<Bip9SoftForkDescription>> Bip9SoftForks;
};
ZOLT_RECORD(GetBlockChainInfoResult, ZF(Chain).json("chain"), ZF(Blocks).json("blocks"),
            ZF(Headers).json("headers"), ZF(BestBlockHash).json("bestblockhash"),
            ZF(Difficulty).json("difficulty"), ZF(MedianTime).json("mediantime"),
            ZF(VerificationProgress).json("verificationprogress").omitempty(),
            ZF(SyncHeight).json("syncheight").omitempty(), ZF(Pruned).json("pruned"),
            ZF(PruneHeight).json("pruneheight").omitempty(),
            ZF(ChainWork).json("chainwork").omitempty(), ZF(SoftForks).json("softforks"),
            ZF(Bip9SoftForks).json("bip9_softforks"));

// No key is dropped, so a false coinbase flag and zero confirmations are both visible to the
// client.
struct GetTxOutResult {
    std::string BestBlock;
    int64_t Confirmations = 0;
    double Value = 0;
    ScriptPubKeyResult ScriptPubKey;
    bool Coinbase = false;
};
ZOLT_RECORD(GetTxOutResult, ZF(BestBlock).json("bestblock"),
            ZF(Confirmations).json("confirmations"), ZF(Value).json("value"),
            ZF(ScriptPubKey).json("scriptPubKey"), ZF(Coinbase).json("coinbase"));

// Mining and memory pool.

struct GetBlockTemplateResultTx {
    std::string Data;
    std::string Hash;
    // A transaction with no dependencies should get a list made empty, which is written as []
    // instead of null.
    List<int64_t> Depends;
    // An integer here, while the memory-pool record holds its fee as a double, so the two cannot
    // be copied across without conversion.
    int64_t Fee = 0;
    int64_t SigChecks = 0;
    int64_t Size = 0;
};
ZOLT_RECORD(GetBlockTemplateResultTx, ZF(Data).json("data"), ZF(Hash).json("hash"),
            ZF(Depends).json("depends"), ZF(Fee).json("fee"), ZF(SigChecks).json("sigchecks"),
            ZF(Size).json("size"));

// A wrapper object with one key, which lets CoinbaseAux be absent as a whole.
struct GetBlockTemplateResultAux {
    std::string Flags;
};
ZOLT_RECORD(GetBlockTemplateResultAux, ZF(Flags).json("flags"));

// Six keys are written whatever they hold: bits, curtime, height, previousblockhash, transactions
// and version. The rest appear only when filled, so the handler controls the shape of the template
// by what it sets.
struct GetBlockTemplateResult {
    std::string Bits;
    int64_t CurTime = 0;
    int64_t Height = 0;
    std::string PreviousHash;
    // 0 removes the key, so a limit of zero cannot be told from no limit given.
    int64_t SizeLimit = 0;
    int64_t SigCheckLimit = 0;
    int64_t SigCheckTotal = 0;
    List<GetBlockTemplateResultTx> Transactions;
    int32_t Version = 0;
    std::optional<GetBlockTemplateResultAux> CoinbaseAux;
    // Reuses the transaction record, so a coinbase sent in full also has a depends list that must
    // be made.
    std::optional<GetBlockTemplateResultTx> CoinbaseTxn;
    // Optional rather than a plain integer, so that an unset value differs from a value of 0.
    std::optional<int64_t> CoinbaseValue;
    std::string WorkID;
    std::string LongPollID;
    std::string LongPollURI;
    // Three states: unset, false and true. A plain bool could not tell the first two apart.
    std::optional<bool> SubmitOld;
    std::string Target;
    int64_t Expires = 0;
    int64_t MaxTime = 0;
    int64_t MinTime = 0;
    // The capital keeps the member name clear of the C++ keyword mutable; the JSON key is lower
    // case.
    std::vector<std::string> Mutable;
    std::string NonceRange;
    std::vector<std::string> Capabilities;
    // The JSON key has a hyphen, which a C++ name cannot contain, so it comes from the string in
    // the record.
    std::string RejectReasion;
};
ZOLT_RECORD(GetBlockTemplateResult, ZF(Bits).json("bits"), ZF(CurTime).json("curtime"),
            ZF(Height).json("height"), ZF(PreviousHash).json("previousblockhash"),
            ZF(SizeLimit).json("sizelimit").omitempty(),
            ZF(SigCheckLimit).json("sigchecklimit").omitempty(),
            ZF(SigCheckTotal).json("sigchecktotal").omitempty(),
            ZF(Transactions).json("transactions"), ZF(Version).json("version"),
            ZF(CoinbaseAux).json("coinbaseaux").omitempty(),
            ZF(CoinbaseTxn).json("coinbasetxn").omitempty(),
            ZF(CoinbaseValue).json("coinbasevalue").omitempty(),
            ZF(WorkID).json("workid").omitempty(), ZF(LongPollID).json("longpollid").omitempty(),
            ZF(LongPollURI).json("longpolluri").omitempty(),
            ZF(SubmitOld).json("submitold").omitempty(), ZF(Target).json("target").omitempty(),
            ZF(Expires).json("expires").omitempty(), ZF(MaxTime).json("maxtime").omitempty(),
            ZF(MinTime).json("mintime").omitempty(), ZF(Mutable).json("mutable").omitempty(),
            ZF(NonceRange).json("noncerange").omitempty(),
            ZF(Capabilities).json("capabilities").omitempty(),
            ZF(RejectReasion).json("reject-reason").omitempty());

// Nothing is left out when empty: a value the handler does not set is reported as 0, false or an
// empty string.
struct GetMiningInfoResult {
    int64_t Blocks = 0;
    uint64_t CurrentBlockSize = 0;
    uint64_t CurrentBlockTx = 0;
    double Difficulty = 0;
    std::string Errors;
    bool Generate = false;
    int32_t GenProcLimit = 0;
    // A whole number, while NetworkHashPS is a double, which can hold far larger rates at reduced
    // precision.
    int64_t HashesPerSec = 0;
    double NetworkHashPS = 0;
    uint64_t PooledTx = 0;
    bool TestNet = false;
};
ZOLT_RECORD(GetMiningInfoResult, ZF(Blocks).json("blocks"),
            ZF(CurrentBlockSize).json("currentblocksize"),
            ZF(CurrentBlockTx).json("currentblocktx"), ZF(Difficulty).json("difficulty"),
            ZF(Errors).json("errors"), ZF(Generate).json("generate"),
            ZF(GenProcLimit).json("genproclimit"), ZF(HashesPerSec).json("hashespersec"),
            ZF(NetworkHashPS).json("networkhashps"), ZF(PooledTx).json("pooledtx"),
            ZF(TestNet).json("testnet"));

// Two separate measures, so do not take size for a byte count: the bytes have their own key.
struct GetMempoolInfoResult {
    int64_t Size = 0;
    int64_t Bytes = 0;
};
ZOLT_RECORD(GetMempoolInfoResult, ZF(Size).json("size"), ZF(Bytes).json("bytes"));

// One memory-pool entry of getrawmempool's verbose answer.
struct GetRawMempoolVerboseResult {
    int32_t Size = 0;
    // A double, so it is subject to rounding and unsuited to exact sums.
    double Fee = 0;
    int64_t Time = 0;
    int64_t Height = 0;
    double StartingPriority = 0;
    double CurrentPriority = 0;
    // Null until made, so an entry without unconfirmed parents still needs an empty list.
    List<std::string> Depends;
};
ZOLT_RECORD(GetRawMempoolVerboseResult, ZF(Size).json("size"), ZF(Fee).json("fee"),
            ZF(Time).json("time"), ZF(Height).json("height"),
            ZF(StartingPriority).json("startingpriority"),
            ZF(CurrentPriority).json("currentpriority"), ZF(Depends).json("depends"));

// Node and network.

struct InfoChainResult {
    // All ten keys are written, so Proxy and Errors appear as empty strings when there is nothing
    // to report.
    int32_t Version = 0;
    int32_t ProtocolVersion = 0;
    int32_t Blocks = 0;
    int64_t TimeOffset = 0;
    int32_t Connections = 0;
    std::string Proxy;
    double Difficulty = 0;
    bool TestNet = false;
    double RelayFee = 0;
    std::string Errors;
};
ZOLT_RECORD(InfoChainResult, ZF(Version).json("version"),
            ZF(ProtocolVersion).json("protocolversion"), ZF(Blocks).json("blocks"),
            ZF(TimeOffset).json("timeoffset"), ZF(Connections).json("connections"),
            ZF(Proxy).json("proxy"), ZF(Difficulty).json("difficulty"), ZF(TestNet).json("testnet"),
            ZF(RelayFee).json("relayfee"), ZF(Errors).json("errors"));

// One entry per network in GetNetworkInfoResult; the three flags are written even when false.
struct NetworksResult {
    std::string Name;
    bool Limited = false;
    bool Reachable = false;
    std::string Proxy;
    bool ProxyRandomizeCredentials = false;
};
// The last key uses underscores, unlike the run-together names elsewhere in this record.
ZOLT_RECORD(NetworksResult, ZF(Name).json("name"), ZF(Limited).json("limited"),
            ZF(Reachable).json("reachable"), ZF(Proxy).json("proxy"),
            ZF(ProxyRandomizeCredentials).json("proxy_randomize_credentials"));

struct LocalAddressesResult {
    std::string Address;
    // 16 bits cover the full port range, 0 to 65535.
    uint16_t Port = 0;
    int32_t Score = 0;
};
ZOLT_RECORD(LocalAddressesResult, ZF(Address).json("address"), ZF(Port).json("port"),
            ZF(Score).json("score"));

struct GetNetworkInfoResult {
    int32_t Version = 0;
    std::string SubVersion;
    int32_t ProtocolVersion = 0;
    // Text, not a number, so the handler has to format the service bits before storing them.
    std::string LocalServices;
    bool LocalRelay = false;
    int64_t TimeOffset = 0;
    int32_t Connections = 0;
    bool NetworkActive = false;
    // Networks and LocalAddresses both start as null, so a node with no local address must still
    // make the second list.
    List<NetworksResult> Networks;
    double RelayFee = 0;
    double IncrementalFee = 0;
    List<LocalAddressesResult> LocalAddresses;
    std::string Warnings;
};
ZOLT_RECORD(GetNetworkInfoResult, ZF(Version).json("version"), ZF(SubVersion).json("subversion"),
            ZF(ProtocolVersion).json("protocolversion"), ZF(LocalServices).json("localservices"),
            ZF(LocalRelay).json("localrelay"), ZF(TimeOffset).json("timeoffset"),
            ZF(Connections).json("connections"), ZF(NetworkActive).json("networkactive"),
            ZF(Networks).json("networks"), ZF(RelayFee).json("relayfee"),
            ZF(IncrementalFee).json("incrementalfee"), ZF(LocalAddresses).json("localaddresses"),
            ZF(Warnings).json("warnings"));

// Most keys are fixed; only addrlocal, pingwait and currentheight can be missing, each when its
// value is empty or 0.
struct GetPeerInfoResult {
    int32_t ID = 0;
    std::string Addr;
    std::string AddrLocal;
    std::string Services;
    // The key is servicesStr with a capital S, an exception among the lower-case keys of this
    // record.
    std::string ServicesStr;
    bool RelayTxes = false;
    int64_t LastSend = 0;
    int64_t LastRecv = 0;
    uint64_t BytesSent = 0;
    uint64_t BytesRecv = 0;
    int64_t ConnTime = 0;
    int64_t TimeOffset = 0;
    double PingTime = 0;
    // Left out at 0, while pingtime is written even when it is 0.
    double PingWait = 0;
    uint32_t Version = 0;
    std::string SubVer;
    bool Inbound = false;
    int32_t StartingHeight = 0;
    // A height of 0 is not written, but StartingHeight is, so a client can find one without the
    // other.
    int32_t CurrentHeight = 0;
    int32_t BanScore = 0;
    bool Whitelisted = false;
    int64_t FeeFilter = 0;
    bool SyncNode = false;
};
ZOLT_RECORD(GetPeerInfoResult, ZF(ID).json("id"), ZF(Addr).json("addr"),
            ZF(AddrLocal).json("addrlocal").omitempty(), ZF(Services).json("services"),
            ZF(ServicesStr).json("servicesStr"), ZF(RelayTxes).json("relaytxes"),
            ZF(LastSend).json("lastsend"), ZF(LastRecv).json("lastrecv"),
            ZF(BytesSent).json("bytessent"), ZF(BytesRecv).json("bytesrecv"),
            ZF(ConnTime).json("conntime"), ZF(TimeOffset).json("timeoffset"),
            ZF(PingTime).json("pingtime"), ZF(PingWait).json("pingwait").omitempty(),
            ZF(Version).json("version"), ZF(SubVer).json("subver"), ZF(Inbound).json("inbound"),
            ZF(StartingHeight).json("startingheight"),
            ZF(CurrentHeight).json("currentheight").omitempty(), ZF(BanScore).json("banscore"),
            ZF(Whitelisted).json("whitelisted"), ZF(FeeFilter).json("feefilter"),
            ZF(SyncNode).json("syncnode"));

// The time is taken along with the counters so that a client can work out a rate from two answers;
// TimeMillis is signed and the byte counts are not.
struct GetNetTotalsResult {
    uint64_t TotalBytesRecv = 0;
    uint64_t TotalBytesSent = 0;
    int64_t TimeMillis = 0;
};
ZOLT_RECORD(GetNetTotalsResult, ZF(TotalBytesRecv).json("totalbytesrecv"),
            ZF(TotalBytesSent).json("totalbytessent"), ZF(TimeMillis).json("timemillis"));

struct GetAddedNodeInfoResultAddr {
    std::string Address;
    // A string here, although the enclosing result has a boolean under the same key.
    std::string Connected;
};
ZOLT_RECORD(GetAddedNodeInfoResultAddr, ZF(Address).json("address"),
            ZF(Connected).json("connected"));

struct GetAddedNodeInfoResult {
    std::string AddedNode;
    // Optional, so that false can be told from no connection state at all.
    std::optional<bool> Connected;
    // An unset optional means no address list was gathered, which differs from a list with no
    // entries.
    std::optional<std::vector<GetAddedNodeInfoResultAddr>> Addresses;
};
ZOLT_RECORD(GetAddedNodeInfoResult, ZF(AddedNode).json("addednode"),
            ZF(Connected).json("connected").omitempty(),
            ZF(Addresses).json("addresses").omitempty());

// With Address left empty the answer is just {"isvalid":false}; the handler fills in the address
// when there is one to return.
struct ValidateAddressChainResult {
    bool IsValid = false;
    std::string Address;
};
ZOLT_RECORD(ValidateAddressChainResult, ZF(IsValid).json("isvalid"),
            ZF(Address).json("address").omitempty());

// Gives the version both as one string and in parts. The parts are not derived from the string
// here, so the handler must keep them in step.
struct VersionResult {
    std::string VersionString;
    uint32_t Major = 0;
    uint32_t Minor = 0;
    uint32_t Patch = 0;
    std::string Prerelease;
    std::string BuildMetadata;
};
ZOLT_RECORD(VersionResult, ZF(VersionString).json("versionstring"), ZF(Major).json("major"),
            ZF(Minor).json("minor"), ZF(Patch).json("patch"), ZF(Prerelease).json("prerelease"),
            ZF(BuildMetadata).json("buildmetadata"));

struct SessionResult {
    // A 64-bit number, and clients that read JSON numbers as doubles represent every integer
    // exactly only up to 2^53.
    uint64_t SessionID = 0;
};
ZOLT_RECORD(SessionResult, ZF(SessionID).json("sessionid"));

}  // namespace zoltjson
