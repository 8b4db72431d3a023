// Command records of the node's methods: the node extension commands and the
// standard chain-server commands. Each record's fields, in order, are the method's
// positional parameters; a std::optional field is optional.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/msgcfilter.h"
#include "zoltjson/value.h"

namespace zoltjson {

// getblock's verbosity: 0 the block as hex, 1 with transaction ids, 2 with decoded
// transactions. Decodes only from the texts 0, 1, 2, true and false.
enum class VerbosityLevel : int32_t {};
// The enum declares no enumerators, so values are written as VerbosityLevel{1}. This overload
// limits which numbers can arrive from text.
base::Error zoltDecodeRaw(std::string_view raw, VerbosityLevel& v);
template <>
struct TypeName<VerbosityLevel> {
    // Spelled out as a string because C++ offers no portable way to get a type's plain name.
    static constexpr std::string_view value = "VerbosityLevel";
};

// 0 or 1. Decodes only from the texts 0, 1, true and false.
enum class VerboseLevel : int32_t {};
// A separate type from VerbosityLevel, so overload resolution picks the decoder that refuses 2.
base::Error zoltDecodeRaw(std::string_view raw, VerboseLevel& v);
template <>
struct TypeName<VerboseLevel> {
    static constexpr std::string_view value = "VerboseLevel";
};

// Declared without a definition: the tag serves as a template argument, which makes NodeSubCmd a
// type of its own.
struct NodeSubCmdTag;
// "connect", "remove" or "disconnect".
using NodeSubCmd = NamedString<NodeSubCmdTag>;
template <>
struct TypeName<NodeSubCmd> {
    static constexpr std::string_view value = "NodeSubCmd";
};
// A second tag keeps AddNodeSubCmd and NodeSubCmd from being the same type, although both hold
// text.
struct AddNodeSubCmdTag;
// "add", "remove" or "onetry".
using AddNodeSubCmd = NamedString<AddNodeSubCmdTag>;
template <>
struct TypeName<AddNodeSubCmd> {
    static constexpr std::string_view value = "AddNodeSubCmd";
};

using FilterType = wire::FilterType;
// Specialised on the wire type itself; the alias above names the same type and so shares this
// entry.
template <>
struct TypeName<wire::FilterType> {
    static constexpr std::string_view value = "FilterType";
};

// Records inside the parameters.

struct TransactionInput {
    std::string Txid;
    uint32_t Vout = 0;
};
// The keys are given explicitly, since the member names start with a capital and the JSON names do
// not.
ZOLT_RECORD(TransactionInput, ZF(Txid).json("txid"), ZF(Vout).json("vout"));

// One token-carrying output for createrawtransaction. No field sets its own JSON name, unlike in
// TransactionInput.
struct TransactionOutputCashToken {
    std::string Address;
    std::string Category;
    // An unsigned integer, so large token amounts keep every digit, which a double would lose
    // above 2^53.
    uint64_t Amount = 0;
    std::string Capability;
    std::string Commitment;
};
ZOLT_RECORD(TransactionOutputCashToken, ZF(Address), ZF(Category), ZF(Amount), ZF(Capability),
            ZF(Commitment));

struct SubmitBlockOptions {
    std::string WorkID;
};
// An empty WorkID leaves the key out when the options are written.
ZOLT_RECORD(SubmitBlockOptions, ZF(WorkID).json("workid").omitempty());

// getblocktemplate's request. SigOpLimit and SizeLimit are null (absent), a bool or
// an int64 after decoding.
struct TemplateRequest {
    std::string Mode;
    std::vector<std::string> Capabilities;
    std::string LongPollID;
    // Kept as a raw Value because a client may send either a boolean or a number here; zoltDecode
    // settles which forms are accepted.
    Value SigOpLimit;
    Value SizeLimit;
    uint32_t MaxVersion = 0;
    std::string Target;
    std::string Data;
    std::string WorkID;
};
// Every field is dropped when empty, so a request with just a mode is written with one key.
ZOLT_RECORD(TemplateRequest, ZF(Mode).json("mode").omitempty(),
            ZF(Capabilities).json("capabilities").omitempty(),
            ZF(LongPollID).json("longpollid").omitempty(),
            ZF(SigOpLimit).json("sigoplimit").omitempty(),
            ZF(SizeLimit).json("sizelimit").omitempty(),
            ZF(MaxVersion).json("maxversion").omitempty(), ZF(Target).json("target").omitempty(),
            ZF(Data).json("data").omitempty(), ZF(WorkID).json("workid").omitempty());
// Decodes the record, then checks and narrows the two limit fields. On failure it returns false
// with the reason in e and leaves r alone.
bool zoltDecode(const Value& v, TemplateRequest& r, DecodeError& e);

// Node extension commands.

struct DebugLevelCmd {
    std::string LevelSpec;
};
ZOLT_RECORD(DebugLevelCmd, ZF(LevelSpec));

// ConnectSubCmd is the one optional parameter and comes last, so it can be left off a positional
// call.
struct NodeCmd {
    NodeSubCmd SubCmd;
    std::string Target;
    std::optional<std::string> ConnectSubCmd;
};
// The usage strings are help text with the quotes included; they list the accepted words for the
// reader.
ZOLT_RECORD(NodeCmd, ZF(SubCmd).usage("\"connect|remove|disconnect\""), ZF(Target),
            ZF(ConnectSubCmd).usage("\"perm|temp\""));

struct GenerateCmd {
    uint32_t NumBlocks = 0;
};
ZOLT_RECORD(GenerateCmd, ZF(NumBlocks));

// A method without parameters still needs a record, because registration takes the command type as
// its template argument.
struct GetBestBlockCmd {};
ZOLT_RECORD(GetBestBlockCmd);
struct GetCurrentNetCmd {};
ZOLT_RECORD(GetCurrentNetCmd);

// The locators are one list parameter, so HashStop is the second position however many hashes are
// given.
struct GetHeadersCmd {
    std::vector<std::string> BlockLocators;
    std::string HashStop;
};
ZOLT_RECORD(GetHeadersCmd, ZF(BlockLocators), ZF(HashStop));

struct VersionCmd {};
ZOLT_RECORD(VersionCmd);

// Standard chain-server commands.

struct AddNodeCmd {
    std::string Addr;
    AddNodeSubCmd SubCmd;
};
ZOLT_RECORD(AddNodeCmd, ZF(Addr), ZF(SubCmd).usage("\"add|remove|onetry\""));

// Amounts is a map, so an address can appear once, and iteration follows the sorted addresses
// rather than the order the client sent.
struct CreateRawTransactionCmd {
    std::vector<TransactionInput> Inputs;
    std::map<std::string, double> Amounts;
    // Sits before LockTime, so a positional call that sets LockTime has to fill this place too.
    std::optional<std::vector<TransactionOutputCashToken>> CashTokens;
    std::optional<int64_t> LockTime;
};
ZOLT_RECORD(CreateRawTransactionCmd, ZF(Inputs), ZF(Amounts).usage("{\"address\":amount,...}"),
            ZF(CashTokens), ZF(LockTime));

struct DecodeRawTransactionCmd {
    std::string HexTx;
};
ZOLT_RECORD(DecodeRawTransactionCmd, ZF(HexTx));

struct DecodeScriptCmd {
    std::string HexScript;
};
ZOLT_RECORD(DecodeScriptCmd, ZF(HexScript));

struct GetAddedNodeInfoCmd {
    bool DNS = false;
    std::optional<std::string> Node;
};
ZOLT_RECORD(GetAddedNodeInfoCmd, ZF(DNS), ZF(Node));

struct GetBestBlockHashCmd {};
ZOLT_RECORD(GetBestBlockHashCmd);

struct GetBlockCmd {
    std::string Hash;
    std::optional<VerbosityLevel> Verbosity;
};
// The default is text in the form the raw decoder reads: "1" stands for VerbosityLevel{1}, the
// block with transaction ids.
ZOLT_RECORD(GetBlockCmd, ZF(Hash), ZF(Verbosity).def("1"));

struct GetBlockChainInfoCmd {};
ZOLT_RECORD(GetBlockChainInfoCmd);
struct GetBlockCountCmd {};
ZOLT_RECORD(GetBlockCountCmd);

struct GetBlockHashCmd {
    // Signed 64-bit, so a negative index can be represented and has to be dealt with by the
    // handler.
    int64_t Index = 0;
};
ZOLT_RECORD(GetBlockHashCmd, ZF(Index));

struct GetBlockHeaderCmd {
    std::string Hash;
    std::optional<bool> Verbose;
};
// A plain boolean here, unlike getblock, whose parameter also takes a number.
ZOLT_RECORD(GetBlockHeaderCmd, ZF(Hash), ZF(Verbose).def("true"));

// The whole request may be absent, which differs from a request that is present with every field
// empty.
struct GetBlockTemplateCmd {
    std::optional<TemplateRequest> Request;
};
ZOLT_RECORD(GetBlockTemplateCmd, ZF(Request));

struct GetCFilterCmd {
    std::string Hash;
    // The wire:: qualifier is needed because the member has the same name as the alias in this
    // namespace. The braces make it start at 0.
    wire::FilterType FilterType{};
};
ZOLT_RECORD(GetCFilterCmd, ZF(Hash), ZF(FilterType));

struct GetCFilterHeaderCmd {
    std::string Hash;
    wire::FilterType FilterType{};
};
ZOLT_RECORD(GetCFilterHeaderCmd, ZF(Hash), ZF(FilterType));

struct GetChainTipsCmd {};
ZOLT_RECORD(GetChainTipsCmd);
struct GetConnectionCountCmd {};
ZOLT_RECORD(GetConnectionCountCmd);
struct GetDifficultyCmd {};
ZOLT_RECORD(GetDifficultyCmd);
struct GetGenerateCmd {};
ZOLT_RECORD(GetGenerateCmd);
struct GetHashesPerSecCmd {};
ZOLT_RECORD(GetHashesPerSecCmd);
struct GetInfoCmd {};
ZOLT_RECORD(GetInfoCmd);

struct GetMempoolEntryCmd {
    std::string TxID;
};
ZOLT_RECORD(GetMempoolEntryCmd, ZF(TxID));

struct GetMempoolInfoCmd {};
ZOLT_RECORD(GetMempoolInfoCmd);
struct GetMiningInfoCmd {};
ZOLT_RECORD(GetMiningInfoCmd);
struct GetNetworkInfoCmd {};
ZOLT_RECORD(GetNetworkInfoCmd);
struct GetNetTotalsCmd {};
ZOLT_RECORD(GetNetTotalsCmd);

// Both parameters are optional, so the handler has to tell an unset value from one the client
// sent.
struct GetNetworkHashPSCmd {
    std::optional<int32_t> Blocks;
    std::optional<int32_t> Height;
};
// Declares 120 and -1 as the default texts; a default-constructed record still holds two empty
// optionals.
ZOLT_RECORD(GetNetworkHashPSCmd, ZF(Blocks).def("120"), ZF(Height).def("-1"));
GetNetworkHashPSCmd NewGetNetworkHashPSCmd(std::optional<int32_t> blocks,
                                           std::optional<int32_t> height);

struct GetPeerInfoCmd {};
ZOLT_RECORD(GetPeerInfoCmd);

struct GetRawMempoolCmd {
    std::optional<bool> Verbose;
};
ZOLT_RECORD(GetRawMempoolCmd, ZF(Verbose).def("false"));

// VerboseLevel accepts true and false as well as 1 and 0, so clients using either style decode to
// the same value.
struct GetRawTransactionCmd {
    std::string Txid;
    std::optional<VerboseLevel> Verbose;
};
ZOLT_RECORD(GetRawTransactionCmd, ZF(Txid), ZF(Verbose).def("0"));

// Txid and Vout together name the output, and both are required. Vout's initial 0 is a valid
// index, not a mark for a missing one.
struct GetTxOutCmd {
    std::string Txid;
    uint32_t Vout = 0;
    std::optional<bool> IncludeMempool;
};
ZOLT_RECORD(GetTxOutCmd, ZF(Txid), ZF(Vout), ZF(IncludeMempool).def("true"));

// Takes several transaction ids in one list, with one optional block hash for all of them.
struct GetTxOutProofCmd {
    std::vector<std::string> TxIDs;
    std::optional<std::string> BlockHash;
};
ZOLT_RECORD(GetTxOutProofCmd, ZF(TxIDs), ZF(BlockHash));

struct GetTxOutSetInfoCmd {};
ZOLT_RECORD(GetTxOutSetInfoCmd);

struct GetWorkCmd {
    std::optional<std::string> Data;
};
ZOLT_RECORD(GetWorkCmd, ZF(Data));

struct HelpCmd {
    std::optional<std::string> Command;
};
ZOLT_RECORD(HelpCmd, ZF(Command));

struct InvalidateBlockCmd {
    std::string BlockHash;
};
ZOLT_RECORD(InvalidateBlockCmd, ZF(BlockHash));

struct PingCmd {};
ZOLT_RECORD(PingCmd);

struct PreciousBlockCmd {
    std::string BlockHash;
};
ZOLT_RECORD(PreciousBlockCmd, ZF(BlockHash));

struct ReconsiderBlockCmd {
    std::string BlockHash;
};
ZOLT_RECORD(ReconsiderBlockCmd, ZF(BlockHash));

// Only Address is required. The optional parameters are positional, so their order is part of the
// interface: moving Skip and Count, both integers, would swap their meaning without a type error.
struct SearchRawTransactionsCmd {
    std::string Address;
    std::optional<VerboseLevel> Verbose;
    std::optional<int32_t> Skip;
    std::optional<int32_t> Count;
    std::optional<int32_t> VinExtra;
    std::optional<bool> Reverse;
    std::optional<std::vector<std::string>> FilterAddrs;
};
// The default for Verbose is "1" here but "0" for getrawtransaction, although both use
// VerboseLevel.
ZOLT_RECORD(SearchRawTransactionsCmd, ZF(Address), ZF(Verbose).def("1"), ZF(Skip).def("0"),
            ZF(Count).def("100"), ZF(VinExtra).def("0"), ZF(Reverse).def("false"), ZF(FilterAddrs));

struct SendRawTransactionCmd {
    std::string HexTx;
    std::optional<bool> AllowHighFees;
};
ZOLT_RECORD(SendRawTransactionCmd, ZF(HexTx), ZF(AllowHighFees).def("false"));

// Generate is required; the false is only the value of a fresh record.
struct SetGenerateCmd {
    bool Generate = false;
    std::optional<int32_t> GenProcLimit;
};
// The default is negative, which is why the limit is a signed type.
ZOLT_RECORD(SetGenerateCmd, ZF(Generate), ZF(GenProcLimit).def("-1"));

struct StopCmd {};
ZOLT_RECORD(StopCmd);

// Options is a nested object in the second position, not a bare work id.
struct SubmitBlockCmd {
    std::string HexBlock;
    std::optional<SubmitBlockOptions> Options;
};
ZOLT_RECORD(SubmitBlockCmd, ZF(HexBlock), ZF(Options));

struct UptimeCmd {};
ZOLT_RECORD(UptimeCmd);

struct ValidateAddressCmd {
    std::string Address;
};
ZOLT_RECORD(ValidateAddressCmd, ZF(Address));

// Both fields may be left out, in which case 3 and 288 are the declared defaults.
struct VerifyChainCmd {
    std::optional<int32_t> CheckLevel;
    std::optional<int32_t> CheckDepth;
};
ZOLT_RECORD(VerifyChainCmd, ZF(CheckLevel).def("3"), ZF(CheckDepth).def("288"));

// Three strings in a row: a client that swaps Signature and Message still decodes, so the order
// must stay as it is.
struct VerifyMessageCmd {
    std::string Address;
    std::string Signature;
    std::string Message;
};
ZOLT_RECORD(VerifyMessageCmd, ZF(Address), ZF(Signature), ZF(Message));

struct VerifyTxOutProofCmd {
    std::string Proof;
};
ZOLT_RECORD(VerifyTxOutProofCmd, ZF(Proof));

// A reference to a new boolean holding b, for optional boolean fields.
inline std::optional<bool> Bool(bool b) { return b; }

namespace internal {
// Declared here so that registerBuiltins can call them; they are defined next to the decoders.
void registerNodeExtCmds();
void registerChainSvrCmds();
}  // namespace internal

}  // namespace zoltjson
