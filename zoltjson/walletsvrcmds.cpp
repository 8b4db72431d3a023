#include "zoltjson/walletsvrcmds.h"

#include "zoltjson/register.h"

namespace zoltjson::internal {

void registerWalletExtCmds() {
    constexpr UsageFlag flags = UFWalletOnly;
    reg<CreateNewAccountCmd>("createnewaccount", flags);
    reg<DumpWalletCmd>("dumpwallet", flags);
    reg<ImportAddressCmd>("importaddress", flags);
    reg<ImportPubKeyCmd>("importpubkey", flags);
    reg<ImportWalletCmd>("importwallet", flags);
    reg<RenameAccountCmd>("renameaccount", flags);
}

void registerWalletSvrCmds() {
    constexpr UsageFlag flags = UFWalletOnly;
    reg<AddMultisigAddressCmd>("addmultisigaddress", flags);
    reg<CreateMultisigCmd>("createmultisig", flags);
    reg<DumpPrivKeyCmd>("dumpprivkey", flags);
    reg<EncryptWalletCmd>("encryptwallet", flags);
    reg<EstimateFeeCmd>("estimatefee", flags);
    reg<EstimatePriorityCmd>("estimatepriority", flags);
    reg<GetAccountCmd>("getaccount", flags);
    reg<GetAccountAddressCmd>("getaccountaddress", flags);
    reg<GetAddressesByAccountCmd>("getaddressesbyaccount", flags);
    reg<GetBalanceCmd>("getbalance", flags);
    reg<GetBalancesCmd>("getbalances", flags);
    reg<GetNewAddressCmd>("getnewaddress", flags);
    reg<GetRawChangeAddressCmd>("getrawchangeaddress", flags);
    reg<GetReceivedByAccountCmd>("getreceivedbyaccount", flags);
    reg<GetReceivedByAddressCmd>("getreceivedbyaddress", flags);
    reg<GetTransactionCmd>("gettransaction", flags);
    reg<GetWalletInfoCmd>("getwalletinfo", flags);
    reg<ImportPrivKeyCmd>("importprivkey", flags);
    reg<KeyPoolRefillCmd>("keypoolrefill", flags);
    reg<ListAccountsCmd>("listaccounts", flags);
    reg<ListAddressGroupingsCmd>("listaddressgroupings", flags);
    reg<ListLockUnspentCmd>("listlockunspent", flags);
    reg<ListReceivedByAccountCmd>("listreceivedbyaccount", flags);
    reg<ListReceivedByAddressCmd>("listreceivedbyaddress", flags);
    reg<ListSinceBlockCmd>("listsinceblock", flags);
    reg<ListTransactionsCmd>("listtransactions", flags);
    reg<ListUnspentCmd>("listunspent", flags);
    reg<LockUnspentCmd>("lockunspent", flags);
    reg<MoveCmd>("move", flags);
    reg<SendFromCmd>("sendfrom", flags);
    reg<SendManyCmd>("sendmany", flags);
    reg<SendToAddressCmd>("sendtoaddress", flags);
    reg<SetAccountCmd>("setaccount", flags);
    reg<SetTxFeeCmd>("settxfee", flags);
    reg<SignMessageCmd>("signmessage", flags);
    reg<SignRawTransactionCmd>("signrawtransaction", flags);
    reg<WalletLockCmd>("walletlock", flags);
    reg<WalletPassphraseCmd>("walletpassphrase", flags);
    reg<WalletPassphraseChangeCmd>("walletpassphrasechange", flags);
}

void registerWalletSvrWsCmds() {
    constexpr UsageFlag flags = UFWalletOnly | UFWebsocketOnly;
    reg<CreateEncryptedWalletCmd>("createencryptedwallet", flags);
    reg<ExportWatchingWalletCmd>("exportwatchingwallet", flags);
    reg<GetUnconfirmedBalanceCmd>("getunconfirmedbalance", flags);
    reg<ListAddressTransactionsCmd>("listaddresstransactions", flags);
    reg<ListAllTransactionsCmd>("listalltransactions", flags);
    reg<RecoverAddressesCmd>("recoveraddresses", flags);
    reg<WalletIsLockedCmd>("walletislocked", flags);
}

void registerWalletSvrWsNtfns() {
    constexpr UsageFlag flags = UFWalletOnly | UFWebsocketOnly | UFNotification;
    reg<AccountBalanceNtfn>("accountbalance", flags);
    reg<ZoltdConnectedNtfn>("zoltdconnected", flags);
    reg<WalletLockStateNtfn>("walletlockstate", flags);
    reg<NewTxNtfn>("newtx", flags);
}

}  // namespace zoltjson::internal
