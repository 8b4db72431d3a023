// Placeholder bodies until the data-serving handlers are written.
#include "vornd/server.h"

namespace vornd {

void serverPeer::OnMemPool(peer::Peer&, std::shared_ptr<wire::MsgMemPool>) {}
void serverPeer::OnTx(peer::Peer&, std::shared_ptr<wire::MsgTx>) {}
void serverPeer::OnBlock(peer::Peer&, std::shared_ptr<wire::MsgBlock>, base::Bytes) {}
void serverPeer::OnInv(peer::Peer&, std::shared_ptr<wire::MsgInv>) {}
void serverPeer::OnHeaders(peer::Peer&, std::shared_ptr<wire::MsgHeaders>) {}
void serverPeer::OnGetData(peer::Peer&, std::shared_ptr<wire::MsgGetData>) {}
void serverPeer::OnGetBlocks(peer::Peer&, std::shared_ptr<wire::MsgGetBlocks>) {}
void serverPeer::OnGetHeaders(peer::Peer&, std::shared_ptr<wire::MsgGetHeaders>) {}

// Returns an empty error without using its arguments. Neither channel is received from, sent to or
// closed here, so a caller must not count on a signal from them after this call.
base::Error server::pushTxMsg(serverPeer&, const chainhash::Hash&, peer::DoneChan, peer::DoneChan,
                              wire::MessageEncoding) {
    return {};
}
// Same contract as pushTxMsg: the hash is not looked up, and the empty error says nothing about
// whether the block exists.
base::Error server::pushBlockMsg(serverPeer&, const chainhash::Hash&, peer::DoneChan,
                                 peer::DoneChan, wire::MessageEncoding) {
    return {};
}
// Also leaves both channels untouched and returns an empty error for any hash and encoding.
base::Error server::pushMerkleBlockMsg(serverPeer&, const chainhash::Hash&, peer::DoneChan,
                                       peer::DoneChan, wire::MessageEncoding) {
    return {};
}
// As with the other push methods, the result is the same for every input and the peer is left
// unchanged.
base::Error server::pushCmpctBlockMsg(serverPeer&, const chainhash::Hash&, peer::DoneChan,
                                      peer::DoneChan, wire::MessageEncoding) {
    return {};
}

void server::relayTransactions(const netsync::TxDescList&) {}
void server::AnnounceNewTransactions(const netsync::TxDescList&) {}
void server::TransactionConfirmed(const vornutil::Tx&) {}
void server::AddRebroadcastInventory(const wire::InvVect&, std::any) {}
void server::RemoveRebroadcastInventory(const wire::InvVect&) {}

// The result is 0 whatever the argument, zero included, so callers get the same number on each
// call.
uint16_t randomUint16Number(uint16_t) { return 0; }

}  // namespace vornd
