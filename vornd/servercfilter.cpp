// Placeholder bodies until compact filter serving is written.
#include "vornd/server.h"

namespace vornd {

void serverPeer::OnGetCFilters(peer::Peer&, std::shared_ptr<wire::MsgGetCFilters>) {}
void serverPeer::OnGetCFHeaders(peer::Peer&, std::shared_ptr<wire::MsgGetCFHeaders>) {}
void serverPeer::OnGetCFCheckpt(peer::Peer&, std::shared_ptr<wire::MsgGetCFCheckpt>) {}
void serverPeer::OnGetCFMemPool(peer::Peer&, std::shared_ptr<wire::MsgGetCFMempool>) {}

}  // namespace vornd
