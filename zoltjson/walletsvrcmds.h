// Command records of the wallet program's methods and its notifications. Both
// programs register them: the client sends them to the wallet, the node refuses them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/value.h"

namespace zoltjson {

struct RawTxInput {
    std::string Txid;
    uint32_t Vout = 0;
    std::string ScriptPubKey;
    std::string RedeemScript;
    double Amount = 0;
};
ZOLT_RECORD(RawTxInput, ZF(Txid).json("txid"), ZF(Vout).json("vout"),
            ZF(ScriptPubKey).json("scriptPubKey"), ZF(RedeemScript).json("redeemScript"),
            ZF(Amount).json("amount"));

struct ListTransactionsResult {
    bool Abandoned = false;
    std::string Account;
    std::string Address;
    double Amount = 0;
    std::string BIP125Replaceable;
    std::string BlockHash;
    std::optional<int64_t> BlockIndex;
    int64_t BlockTime = 0;
    std::string Category;
    int64_t Confirmations = 0;
    std::optional<double> Fee;
    bool Generated = false;
    bool InvolvesWatchOnly = false;
    int64_t Time = 0;
    int64_t TimeReceived = 0;
    bool Trusted = false;
    std::string TxID;
    uint32_t Vout = 0;
    List<std::string> WalletConflicts;
    std::string Comment;
    std::string OtherAccount;
};
ZOLT_RECORD(ListTransactionsResult, ZF(Abandoned).json("abandoned"), ZF(Account).json("account"),
            ZF(Address).json("address").omitempty(), ZF(Amount).json("amount"),
            ZF(BIP125Replaceable).json("bip125-replaceable").omitempty(),
            ZF(BlockHash).json("blockhash").omitempty(),
            ZF(BlockIndex).json("blockindex").omitempty(),
            ZF(BlockTime).json("blocktime").omitempty(), ZF(Category).json("category"),
            ZF(Confirmations).json("confirmations"), ZF(Fee).json("fee").omitempty(),
            ZF(Generated).json("generated").omitempty(),
            ZF(InvolvesWatchOnly).json("involveswatchonly").omitempty(), ZF(Time).json("time"),
            ZF(TimeReceived).json("timereceived"), ZF(Trusted).json("trusted"),
            ZF(TxID).json("txid"), ZF(Vout).json("vout"),
            ZF(WalletConflicts).json("walletconflicts"), ZF(Comment).json("comment").omitempty(),
            ZF(OtherAccount).json("otheraccount").omitempty());

// Wallet extension commands.

struct CreateNewAccountCmd {
    std::string Account;
};
ZOLT_RECORD(CreateNewAccountCmd, ZF(Account));

struct DumpWalletCmd {
    std::string Filename;
};
ZOLT_RECORD(DumpWalletCmd, ZF(Filename));

struct ImportAddressCmd {
    std::string Address;
    std::string Account;
    std::optional<bool> Rescan;
};
ZOLT_RECORD(ImportAddressCmd, ZF(Address), ZF(Account), ZF(Rescan).def("true"));

struct ImportPubKeyCmd {
    std::string PubKey;
    std::optional<bool> Rescan;
};
ZOLT_RECORD(ImportPubKeyCmd, ZF(PubKey), ZF(Rescan).def("true"));

struct ImportWalletCmd {
    std::string Filename;
};
ZOLT_RECORD(ImportWalletCmd, ZF(Filename));

struct RenameAccountCmd {
    std::string OldAccount;
    std::string NewAccount;
};
ZOLT_RECORD(RenameAccountCmd, ZF(OldAccount), ZF(NewAccount));

// Standard wallet commands.

struct AddMultisigAddressCmd {
    int32_t NRequired = 0;
    std::vector<std::string> Keys;
    std::optional<std::string> Account;
};
ZOLT_RECORD(AddMultisigAddressCmd, ZF(NRequired), ZF(Keys), ZF(Account));

struct CreateMultisigCmd {
    int32_t NRequired = 0;
    std::vector<std::string> Keys;
};
ZOLT_RECORD(CreateMultisigCmd, ZF(NRequired), ZF(Keys));

struct DumpPrivKeyCmd {
    std::string Address;
};
ZOLT_RECORD(DumpPrivKeyCmd, ZF(Address));

struct EncryptWalletCmd {
    std::string Passphrase;
};
ZOLT_RECORD(EncryptWalletCmd, ZF(Passphrase));

struct EstimateFeeCmd {
    int64_t NumBlocks = 0;
};
ZOLT_RECORD(EstimateFeeCmd, ZF(NumBlocks));

struct EstimatePriorityCmd {
    int64_t NumBlocks = 0;
};
ZOLT_RECORD(EstimatePriorityCmd, ZF(NumBlocks));

struct GetAccountCmd {
    std::string Address;
};
ZOLT_RECORD(GetAccountCmd, ZF(Address));

struct GetAccountAddressCmd {
    std::string Account;
};
ZOLT_RECORD(GetAccountAddressCmd, ZF(Account));

struct GetAddressesByAccountCmd {
    std::string Account;
};
ZOLT_RECORD(GetAddressesByAccountCmd, ZF(Account));

struct GetBalanceCmd {
    std::optional<std::string> Account;
    std::optional<int32_t> MinConf;
};
ZOLT_RECORD(GetBalanceCmd, ZF(Account), ZF(MinConf).def("1"));

struct GetBalancesCmd {};
ZOLT_RECORD(GetBalancesCmd);

struct GetNewAddressCmd {
    std::optional<std::string> Account;
};
ZOLT_RECORD(GetNewAddressCmd, ZF(Account));

struct GetRawChangeAddressCmd {
    std::optional<std::string> Account;
};
ZOLT_RECORD(GetRawChangeAddressCmd, ZF(Account));

struct GetReceivedByAccountCmd {
    std::string Account;
    std::optional<int32_t> MinConf;
};
ZOLT_RECORD(GetReceivedByAccountCmd, ZF(Account), ZF(MinConf).def("1"));

struct GetReceivedByAddressCmd {
    std::string Address;
    std::optional<int32_t> MinConf;
};
ZOLT_RECORD(GetReceivedByAddressCmd, ZF(Address), ZF(MinConf).def("1"));

struct GetTransactionCmd {
    std::string Txid;
    std::optional<bool> IncludeWatchOnly;
};
ZOLT_RECORD(GetTransactionCmd, ZF(Txid), ZF(IncludeWatchOnly).def("false"));

struct GetWalletInfoCmd {};
ZOLT_RECORD(GetWalletInfoCmd);

struct ImportPrivKeyCmd {
    std::string PrivKey;
    std::optional<std::string> Label;
    std::optional<bool> Rescan;
};
ZOLT_RECORD(ImportPrivKeyCmd, ZF(PrivKey), ZF(Label), ZF(Rescan).def("true"));

struct KeyPoolRefillCmd {
    std::optional<uint32_t> NewSize;
};
ZOLT_RECORD(KeyPoolRefillCmd, ZF(NewSize).def("100"));

struct ListAccountsCmd {
    std::optional<int32_t> MinConf;
};
ZOLT_RECORD(ListAccountsCmd, ZF(MinConf).def("1"));

struct ListAddressGroupingsCmd {};
ZOLT_RECORD(ListAddressGroupingsCmd);
struct ListLockUnspentCmd {};
ZOLT_RECORD(ListLockUnspentCmd);

struct ListReceivedByAccountCmd {
    std::optional<int32_t> MinConf;
    std::optional<bool> IncludeEmpty;
    std::optional<bool> IncludeWatchOnly;
};
ZOLT_RECORD(ListReceivedByAccountCmd, ZF(MinConf).def("1"), ZF(IncludeEmpty).def("false"),
            ZF(IncludeWatchOnly).def("false"));

struct ListReceivedByAddressCmd {
    std::optional<int32_t> MinConf;
    std::optional<bool> IncludeEmpty;
    std::optional<bool> IncludeWatchOnly;
};
ZOLT_RECORD(ListReceivedByAddressCmd, ZF(MinConf).def("1"), ZF(IncludeEmpty).def("false"),
            ZF(IncludeWatchOnly).def("false"));

struct ListSinceBlockCmd {
    std::optional<std::string> BlockHash;
    std::optional<int32_t> TargetConfirmations;
    std::optional<bool> IncludeWatchOnly;
};
ZOLT_RECORD(ListSinceBlockCmd, ZF(BlockHash), ZF(TargetConfirmations).def("1"),
            ZF(IncludeWatchOnly).def("false"));

struct ListTransactionsCmd {
    std::optional<std::string> Account;
    std::optional<int32_t> Count;
    std::optional<int32_t> From;
    std::optional<bool> IncludeWatchOnly;
};
ZOLT_RECORD(ListTransactionsCmd, ZF(Account), ZF(Count).def("10"), ZF(From).def("0"),
            ZF(IncludeWatchOnly).def("false"));

struct ListUnspentCmd {
    std::optional<int32_t> MinConf;
    std::optional<int32_t> MaxConf;
    std::optional<std::vector<std::string>> Addresses;
};
ZOLT_RECORD(ListUnspentCmd, ZF(MinConf).def("1"), ZF(MaxConf).def("9999999"), ZF(Addresses));

struct LockUnspentCmd {
    bool Unlock = false;
    std::vector<TransactionInput> Transactions;
};
ZOLT_RECORD(LockUnspentCmd, ZF(Unlock), ZF(Transactions));

struct MoveCmd {
    std::string FromAccount;
    std::string ToAccount;
    double Amount = 0;
    std::optional<int32_t> MinConf;
    std::optional<std::string> Comment;
};
ZOLT_RECORD(MoveCmd, ZF(FromAccount), ZF(ToAccount), ZF(Amount), ZF(MinConf).def("1"), ZF(Comment));

struct SendFromCmd {
    std::string FromAccount;
    std::string ToAddress;
    double Amount = 0;
    std::optional<int32_t> MinConf;
    std::optional<std::string> Comment;
    std::optional<std::string> CommentTo;
};
ZOLT_RECORD(SendFromCmd, ZF(FromAccount), ZF(ToAddress), ZF(Amount), ZF(MinConf).def("1"),
            ZF(Comment), ZF(CommentTo));

struct SendManyCmd {
    std::string FromAccount;
    std::map<std::string, double> Amounts;
    std::optional<int32_t> MinConf;
    std::optional<std::string> Comment;
};
ZOLT_RECORD(SendManyCmd, ZF(FromAccount), ZF(Amounts).usage("{\"address\":amount,...}"),
            ZF(MinConf).def("1"), ZF(Comment));

struct SendToAddressCmd {
    std::string Address;
    double Amount = 0;
    std::optional<std::string> Comment;
    std::optional<std::string> CommentTo;
    std::optional<bool> SubtractFeeFromAmount;
};
ZOLT_RECORD(SendToAddressCmd, ZF(Address), ZF(Amount), ZF(Comment), ZF(CommentTo),
            ZF(SubtractFeeFromAmount));

struct SetAccountCmd {
    std::string Address;
    std::string Account;
};
ZOLT_RECORD(SetAccountCmd, ZF(Address), ZF(Account));

struct SetTxFeeCmd {
    double Amount = 0;
};
ZOLT_RECORD(SetTxFeeCmd, ZF(Amount));

struct SignMessageCmd {
    std::string Address;
    std::string Message;
};
ZOLT_RECORD(SignMessageCmd, ZF(Address), ZF(Message));

struct SignRawTransactionCmd {
    std::string RawTx;
    std::optional<std::vector<RawTxInput>> Inputs;
    std::optional<std::vector<std::string>> PrivKeys;
    std::optional<std::string> Flags;
};
ZOLT_RECORD(SignRawTransactionCmd, ZF(RawTx), ZF(Inputs), ZF(PrivKeys), ZF(Flags).def("\"ALL\""));

struct WalletLockCmd {};
ZOLT_RECORD(WalletLockCmd);

struct WalletPassphraseCmd {
    std::string Passphrase;
    int64_t Timeout = 0;
};
ZOLT_RECORD(WalletPassphraseCmd, ZF(Passphrase), ZF(Timeout));

struct WalletPassphraseChangeCmd {
    std::string OldPassphrase;
    std::string NewPassphrase;
};
ZOLT_RECORD(WalletPassphraseChangeCmd, ZF(OldPassphrase), ZF(NewPassphrase));

// Wallet websocket commands.

struct CreateEncryptedWalletCmd {
    std::string Passphrase;
};
ZOLT_RECORD(CreateEncryptedWalletCmd, ZF(Passphrase));

struct ExportWatchingWalletCmd {
    std::optional<std::string> Account;
    std::optional<bool> Download;
};
ZOLT_RECORD(ExportWatchingWalletCmd, ZF(Account), ZF(Download).def("false"));

struct GetUnconfirmedBalanceCmd {
    std::optional<std::string> Account;
};
ZOLT_RECORD(GetUnconfirmedBalanceCmd, ZF(Account));

struct ListAddressTransactionsCmd {
    std::vector<std::string> Addresses;
    std::optional<std::string> Account;
};
ZOLT_RECORD(ListAddressTransactionsCmd, ZF(Addresses), ZF(Account));

struct ListAllTransactionsCmd {
    std::optional<std::string> Account;
};
ZOLT_RECORD(ListAllTransactionsCmd, ZF(Account));

struct RecoverAddressesCmd {
    std::string Account;
    int32_t N = 0;
};
ZOLT_RECORD(RecoverAddressesCmd, ZF(Account), ZF(N));

struct WalletIsLockedCmd {};
ZOLT_RECORD(WalletIsLockedCmd);

// Wallet notifications.

struct AccountBalanceNtfn {
    std::string Account;
    double Balance = 0;
    bool Confirmed = false;
};
ZOLT_RECORD(AccountBalanceNtfn, ZF(Account), ZF(Balance), ZF(Confirmed));

struct ZoltdConnectedNtfn {
    bool Connected = false;
};
ZOLT_RECORD(ZoltdConnectedNtfn, ZF(Connected));

struct WalletLockStateNtfn {
    bool Locked = false;
};
ZOLT_RECORD(WalletLockStateNtfn, ZF(Locked));

struct NewTxNtfn {
    std::string Account;
    ListTransactionsResult Details;
};
ZOLT_RECORD(NewTxNtfn, ZF(Account), ZF(Details));

namespace internal {
void registerWalletExtCmds();
void registerWalletSvrCmds();
void registerWalletSvrWsCmds();
void registerWalletSvrWsNtfns();
}  // namespace internal

}  // namespace zoltjson
