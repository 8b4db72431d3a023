// Placeholder bodies until compact blocks are written.
#include "vornd/server.h"

namespace vornd {

void serverPeer::OnCmpctBlock(peer::Peer&, std::shared_ptr<wire::MsgCmpctBlock>) {}
void serverPeer::processCompactBlock(std::shared_ptr<wire::MsgCmpctBlock>) {}
void serverPeer::OnGetBlockTxns(peer::Peer&, std::shared_ptr<wire::MsgGetBlockTxns>) {}

}  // namespace vornd
