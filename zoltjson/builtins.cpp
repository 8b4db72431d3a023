/*
 * Registers the built-in commands by calling one registration function per list, in a fixed order,
 * with the node and wallet extension lists first.
 */
#include "zoltjson/chainsvrcmds.h"
#include "zoltjson/chainsvrwscmds.h"
#include "zoltjson/register.h"
#include "zoltjson/walletsvrcmds.h"

namespace zoltjson::internal {

// The built-in methods, list by list.
void registerBuiltins() {
    registerNodeExtCmds();
    registerWalletExtCmds();
    registerChainSvrCmds();
    registerChainSvrWsCmds();
    registerChainSvrWsNtfns();
    registerWalletSvrCmds();
    registerWalletSvrWsCmds();
    registerWalletSvrWsNtfns();
}

}  // namespace zoltjson::internal
