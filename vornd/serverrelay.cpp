// Placeholder bodies until relay, broadcast and rebroadcast are written.
#include "vornd/server.h"

namespace vornd {

void server::RelayInventory(const wire::InvVect&, std::shared_ptr<const void>) {}
void server::relayInventory(const wire::InvVect&, std::any) {}
void server::BroadcastMessage(std::shared_ptr<const wire::Message>, std::vector<serverPeerPtr>) {}
void server::UpdatePeerHeights(const chainhash::Hash&, int32_t, const peer::PeerPtr&) {}

void server::handleRelayInvMsg(peerState&, const relayMsg&) {}
void server::handleRelayCmpctBlock(peerState&, const std::shared_ptr<wire::MsgCmpctBlock>&) {}
void server::handleBroadcastMsg(peerState&, const broadcastMsg&) {}
void server::handleUpdatePeerHeights(peerState&, const updatePeerHeightsMsg&) {}

// Blocks until server::Stop closes quit. Start launches it only when RPC is enabled, with one
// wg.Add(1) for it.
void server::rebroadcastHandler() {
    (void)quit->Recv();
    // Balances that Add; without it WaitForShutdown would block forever. It must stay the last
    // step, as the waiter may go on at once.
    wg.Done();
}

}  // namespace vornd
