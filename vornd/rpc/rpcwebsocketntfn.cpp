/*
 * Turns chain and mempool events into JSON notifications for websocket clients, and holds what
 * each client asked to hear of. Public methods wrap their arguments in a message and pass it to
 * queue(), which refuses it before Start() and after Shutdown(). notificationHandler() takes the
 * messages one at a time and handle() sends each to its notify, add or remove method. The client
 * and watch tables are touched on that one thread, so they need no lock; a client's filter has its
 * own mutex. Watches come in two linked kinds: a payment to a watched address makes the new output
 * a watched outpoint, whose spend is then reported too.
 */
#include "base/bytes.h"
#include "base/select.h"
#include "txscript/standard.h"
#include "vornd/config/log.h"
#include "vornd/rpc/rpcserverhandlers.h"
#include "vornd/rpc/rpcwebsocket.h"
#include "vornutil/amount.h"
#include "zoltjson/chainsvrwscmds.h"

namespace vornd::rpc {

using vornd::config::rpcsLog;

namespace {

// Notifications answer no request, so they carry a null id; that is how a client tells them from
// replies.
const zoltjson::Value nullID;

// Marshals once into a shared immutable string, so that one text can be queued for many clients
// without a copy for each. The error is handed back for the caller to log.
template <class T>
base::Result<std::shared_ptr<const std::string>> marshalNtfn(const T& n) {
    auto m = zoltjson::MarshalCmd("1.0", nullID, &n);
    if (!m) return base::Fail(m.error());
    return std::make_shared<const std::string>(std::move(*m));
}

std::string txHexString(const wire::MsgTx& tx) {
    base::BytesWriter w;
    (void)tx.Serialize(w);
    return base::HexEncode(w.Data());
}

// Passes a serialization error on, so the filtered block notifications are dropped with a log line
// rather than sent with a partial header.
base::Result<std::string> headerHex(const wire::BlockHeader& h) {
    base::BytesWriter w;
    if (auto err = h.Serialize(w)) return base::Fail(err);
    return base::HexEncode(w.Data());
}

int64_t headerTime(const wire::BlockHeader& h) { return h.Timestamp.time_since_epoch().count(); }

zoltjson::BlockDetails blockDetails(const vornutil::Block& b, int txIndex) {
    return {b.Height(), b.Hash().String(), txIndex, headerTime(b.MsgBlock()->Header)};
}

// Skips a client already disconnected and ignores a failure to queue: one client that is going
// away must not stop the loop over the others.
void send(wsClient& c, const std::shared_ptr<const std::string>& m) {
    if (!c.Disconnected()) (void)c.QueueNotification(m);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Filters.

void wsClientFilter::addAddress(const vornutil::Address& a) {
    // The legacy and the current address type with the same hash land in the same set, so a filter
    // loaded with one form matches a script decoded to the other. Key hashes and script hashes
    // stay apart, since equal 20-byte values of the two kinds stand for different scripts.
    if (auto* p = dynamic_cast<const vornutil::AddressPubKeyHash*>(&a)) {
        pubKeyHashes.insert(p->Hash160());
    } else if (auto* p = dynamic_cast<const vornutil::LegacyAddressPubKeyHash*>(&a)) {
        pubKeyHashes.insert(p->Hash160());
    } else if (auto* p = dynamic_cast<const vornutil::AddressScriptHash*>(&a)) {
        scriptHashes.insert(p->Hash160());
    } else if (auto* p = dynamic_cast<const vornutil::LegacyAddressScriptHash*>(&a)) {
        scriptHashes.insert(p->Hash160());
    } else if (auto* p = dynamic_cast<const vornutil::AddressPubKey*>(&a)) {
        auto key = p->ScriptAddress();
        // The length of the serialized key picks the set: 33 bytes is compressed, 65 uncompressed.
        // Any other length falls back to the encoded text, and existsAddress() has to make the
        // same choice or the entry is never found.
        if (key.size() == 33)
            compressedPubKeys.insert(std::move(key));
        else if (key.size() == 65)
            uncompressedPubKeys.insert(std::move(key));
        else
            otherAddresses.insert(a.EncodeAddress());
    } else {
        otherAddresses.insert(a.EncodeAddress());
    }
}

// An address that does not decode for this network is skipped without an error, so a list with one
// bad entry still loads the rest. Takes no lock: once the filter is shared, the caller must hold
// its mutex.
void wsClientFilter::addAddressStr(std::string_view s, const chaincfg::Params& net) {
    auto a = vornutil::DecodeAddress(s, net);
    if (a) addAddress(**a);
}

// Mirrors the sets chosen by addAddress(). The caller holds the filter's mutex, as
// subscribedClients() does.
bool wsClientFilter::existsAddress(const vornutil::Address& a) const {
    if (auto* p = dynamic_cast<const vornutil::AddressPubKeyHash*>(&a))
        return pubKeyHashes.contains(p->Hash160());
    if (auto* p = dynamic_cast<const vornutil::LegacyAddressPubKeyHash*>(&a))
        return pubKeyHashes.contains(p->Hash160());
    if (auto* p = dynamic_cast<const vornutil::AddressScriptHash*>(&a))
        return scriptHashes.contains(p->Hash160());
    if (auto* p = dynamic_cast<const vornutil::LegacyAddressScriptHash*>(&a))
        return scriptHashes.contains(p->Hash160());
    if (auto* p = dynamic_cast<const vornutil::AddressPubKey*>(&a)) {
        auto key = p->ScriptAddress();
        if (key.size() == 33 && compressedPubKeys.contains(key)) return true;
        if (key.size() == 65 && uncompressedPubKeys.contains(key)) return true;
        if (key.size() != 33 && key.size() != 65 && otherAddresses.contains(a.EncodeAddress()))
            return true;
        // A bare key also matches a filter that holds only its hash. The reverse does not hold: a
        // filter loaded with the key does not match an output paying the key's hash.
        return pubKeyHashes.contains(p->AddressPubKeyHash()->Hash160());
    }
    return otherAddresses.contains(a.EncodeAddress());
}

// Builds a filter from a client's lists. No lock is taken, because nobody else can see the new
// filter until it is returned.
std::shared_ptr<wsClientFilter> newWSClientFilter(const std::vector<std::string>& addrs,
                                                  const std::vector<wire::OutPoint>& unspent,
                                                  const chaincfg::Params& net) {
    auto f = std::make_shared<wsClientFilter>();
    f->unspent.reserve(unspent.size());
    for (const auto& s : addrs) f->addAddressStr(s, net);
    for (const auto& op : unspent) f->addUnspentOutPoint(op);
    return f;
}

// Returns the clients whose filter matches tx, and also changes those filters: each matching
// output is added as an unspent outpoint. Callers must therefore pass the transactions of a block
// in order, so that a later one spending an earlier one's output matches as well. The returned
// pointers are keys of cs and own nothing, so they are good only while cs keeps its entries.
std::set<wsClient*> wsNotificationManager::subscribedClients(const vornutil::Tx& tx,
                                                             const clientMap& cs) {
    std::set<wsClient*> out;
    const auto& msg = *tx.MsgTx();
    // Holds each filter by shared pointer for the whole pass, so a client that swaps its filter
    // meanwhile neither frees the one in use nor makes inputs and outputs be checked against
    // different filters.
    std::vector<std::pair<wsClient*, std::shared_ptr<wsClientFilter>>> filters;
    for (const auto& [k, c] : cs)
        if (auto f = c->filter()) filters.emplace_back(k, std::move(f));
    if (filters.empty()) return out;
    // Inputs are checked against the outpoints loaded by the client or learned from earlier
    // transactions. Each filter is locked just for its own check, so a client changing its filter
    // waits briefly.
    for (const auto& in : msg.TxIn) {
        for (const auto& [k, f] : filters) {
            std::lock_guard lk(f->mu);
            if (f->existsUnspentOutPoint(in.PreviousOutPoint)) out.insert(k);
        }
    }
    const auto& net = wsParams(server_);
    for (uint32_t i = 0; i < msg.TxOut.size(); i++) {
        // A script may yield several addresses, and one match is enough. A script that cannot be
        // parsed is passed over, and the remaining outputs are still checked.
        auto addrs = txscript::ExtractPkScriptAddrs(msg.TxOut[i].PkScript, net);
        if (!addrs) continue;
        for (const auto& [k, f] : filters) {
            std::lock_guard lk(f->mu);
            for (const auto& a : addrs->Addresses) {
                if (!f->existsAddress(*a)) continue;
                out.insert(k);
                f->addUnspentOutPoint(wire::OutPoint{tx.Hash(), i});
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The manager.

wsNotificationManager::wsNotificationManager(rpcServer& server)
    : server_(server),
      queueNotification_(base::MakeChan<message>(0)),
      notificationMsgs_(base::MakeChan<message>(0)),
      numClients_(base::MakeChan<int>(0)),
      quit_(base::MakeChan<std::monostate>(0)) {}

// The tasks use this object's channels and tables, so they have to be joined before the members
// are destroyed.
wsNotificationManager::~wsNotificationManager() {
    Shutdown();
    WaitForShutdown();
}

// A second call does nothing, as exchange() lets one caller through. queueHandler gets both
// channels and stands between queue() and notificationHandler(), so a slow notification does not
// have to hold up the thread that reported the event.
void wsNotificationManager::Start() {
    if (started_.exchange(true)) return;
    tasks_.emplace_back([this] { queueHandler(queueNotification_, notificationMsgs_, quit_); });
    tasks_.emplace_back([this] { notificationHandler(); });
}

// Closing the channel, unlike sending one value, wakes every select that waits on quit_: the
// handler loop, blocked queue() calls and NumClients().
void wsNotificationManager::Shutdown() { quit_->Close(); }

// Call it after Shutdown(), or the joins wait for tasks that have no reason to end, and not from
// one of the tasks, which would wait for itself. Clearing the list leaves a second call nothing to
// join.
void wsNotificationManager::WaitForShutdown() {
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    tasks_.clear();
}

// Asks the handler thread for the count rather than reading its table. Before Start() nobody would
// answer, so the result is 0 at once; after Shutdown() the closed quit_ ends the wait and the
// result is also 0.
int wsNotificationManager::NumClients() {
    if (!started_.load()) return 0;
    int n = 0;
    base::Select s;
    s.Recv(numClients_, [&](std::optional<int> v) { n = v.value_or(0); });
    s.Recv(quit_);
    s.Wait();
    return n;
}

// True means the message was taken from this thread, not that it has been handled. The early check
// matters before Start(), when no task receives and the send would block. Selecting on quit_ as
// well frees a caller that is waiting while the manager shuts down.
bool wsNotificationManager::queue(message m) {
    if (!started_.load() || quit_->Closed()) return false;
    bool ok = false;
    base::Select s;
    s.Send(queueNotification_, std::move(m), [&](bool sent) { ok = sent; });
    s.Recv(quit_);
    s.Wait();
    return ok;
}

void wsNotificationManager::NotifyBlockConnected(std::shared_ptr<vornutil::Block> block) {
    queue(blockConnected{std::move(block)});
}
void wsNotificationManager::NotifyBlockDisconnected(std::shared_ptr<vornutil::Block> block) {
    queue(blockDisconnected{std::move(block)});
}
// Only a registered client hears of a transaction. A client counts from before its
// registration is queued until after its removal is, so a transaction skipped here
// would have reached the handler while no client was registered.
void wsNotificationManager::NotifyMempoolTx(std::shared_ptr<vornutil::Tx> tx, bool isNew) {
    if (liveClients_.load() == 0) return;
    queue(txAccepted{isNew, std::move(tx)});
}
// False means the manager is not running and the client was not registered; the count raised
// beforehand is taken back, so NotifyMempoolTx() does not go on queueing for nobody.
bool wsNotificationManager::AddClient(std::shared_ptr<wsClient> c) {
    liveClients_.fetch_add(1);
    if (queue(clientMsg{clientOp::registerClient, std::move(c)})) return true;
    liveClients_.fetch_sub(1);
    return false;
}
// Lowers the count whether or not the message was queued, so call it exactly once for each
// AddClient() that returned true.
void wsNotificationManager::RemoveClient(std::shared_ptr<wsClient> c) {
    queue(clientMsg{clientOp::unregisterClient, std::move(c)});
    liveClients_.fetch_sub(1);
}
// This and the following requests only queue: they return before the change is in force, and after
// shutdown they are dropped without a sign to the caller.
void wsNotificationManager::RegisterBlockUpdates(std::shared_ptr<wsClient> c) {
    queue(clientMsg{clientOp::registerBlocks, std::move(c)});
}
void wsNotificationManager::UnregisterBlockUpdates(std::shared_ptr<wsClient> c) {
    queue(clientMsg{clientOp::unregisterBlocks, std::move(c)});
}
void wsNotificationManager::RegisterNewMempoolTxsUpdates(std::shared_ptr<wsClient> c) {
    queue(clientMsg{clientOp::registerTxs, std::move(c)});
}
void wsNotificationManager::UnregisterNewMempoolTxsUpdates(std::shared_ptr<wsClient> c) {
    queue(clientMsg{clientOp::unregisterTxs, std::move(c)});
}
void wsNotificationManager::RegisterSpentRequests(std::shared_ptr<wsClient> c,
                                                  std::vector<wire::OutPoint> ops) {
    queue(registerSpent{std::move(c), std::move(ops)});
}
void wsNotificationManager::UnregisterSpentRequest(std::shared_ptr<wsClient> c, wire::OutPoint op) {
    queue(unregisterSpent{std::move(c), op});
}
void wsNotificationManager::RegisterTxOutAddressRequests(std::shared_ptr<wsClient> c,
                                                         std::vector<std::string> addrs) {
    queue(registerAddr{std::move(c), std::move(addrs)});
}
void wsNotificationManager::UnregisterTxOutAddressRequest(std::shared_ptr<wsClient> c,
                                                          std::string addr) {
    queue(unregisterAddr{std::move(c), std::move(addr)});
}

// The loop that owns the tables. Each turn builds a new select that takes one message, answers one
// NumClients() call or sees the shutdown.
void wsNotificationManager::notificationHandler() {
    for (bool stop = false; !stop;) {
        base::Select s;
        s.Recv(notificationMsgs_, [&](std::optional<message> m) {
            if (!m) {
                stop = true;
                return;
            }
            // Registrations carry what clients sent: a failure there must not end
            // the notifications of every client.
            try {
                handle(*m);
            } catch (const std::exception& e) {
                rpcsLog().Errorf("Websocket notification failed: {}", e.what());
            }
        });
        // The size is read when the select is built. It cannot go stale while waiting, because
        // only handle(), on this same thread, changes the table, and the next turn reads it anew.
        s.Send(numClients_, int(clients_.size()));
        s.Recv(quit_, [&] { stop = true; });
        s.Wait();
    }
    // Every registered client is disconnected before the tables let go of it. Nothing is announced
    // after this point.
    for (auto& [_, c] : clients_) c->Disconnect();
    blockNotifications_.clear();
    txNotifications_.clear();
    watchedOutPoints_.clear();
    watchedAddrs_.clear();
    clients_.clear();
}

// Runs on the handler thread. The if constexpr chain picks one branch for each message type at
// compile time; a new type added to the variant without a branch here would be silently ignored.
void wsNotificationManager::handle(message& m) {
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, blockConnected>) {
                const auto& b = *v.block;
                // Watches come before the block notifications, so a client with both sees "recvtx"
                // or "redeemingtx" ahead of "blockconnected". Transactions go in block order: an
                // output that becomes watched through one of them is already in the table when a
                // later one spends it.
                if (!watchedOutPoints_.empty() || !watchedAddrs_.empty()) {
                    const auto& txs = b.Transactions();
                    for (const auto& tx : txs) notifyForTx(*tx, &b);
                }
                if (!blockNotifications_.empty()) {
                    notifyBlockConnected(b);
                    notifyFilteredBlockConnected(b);
                }
            } else if constexpr (std::is_same_v<T, blockDisconnected>) {
                // A disconnected block is not run through the watches, and a watch that was
                // removed when its spend was mined is not put back.
                if (!blockNotifications_.empty()) {
                    notifyBlockDisconnected(*v.block);
                    notifyFilteredBlockDisconnected(*v.block);
                }
            } else if constexpr (std::is_same_v<T, txAccepted>) {
                // isNew gates only the "txaccepted" kinds; watches and filters see the transaction
                // either way. The order here is also the order in which a client with several
                // subscriptions receives them.
                if (v.isNew && !txNotifications_.empty()) notifyForNewTx(*v.tx);
                notifyForTx(*v.tx, nullptr);
                notifyRelevantTxAccepted(*v.tx);
            } else if constexpr (std::is_same_v<T, clientMsg>) {
                wsClient* k = v.c.get();
                switch (v.op) {
                    case clientOp::registerClient:
                        clients_[k] = v.c;
                        break;
                    case clientOp::unregisterClient:
                        removeClient(k);
                        break;
                    case clientOp::registerBlocks:
                        blockNotifications_[k] = v.c;
                        break;
                    case clientOp::unregisterBlocks:
                        blockNotifications_.erase(k);
                        break;
                    case clientOp::registerTxs:
                        txNotifications_[k] = v.c;
                        break;
                    case clientOp::unregisterTxs:
                        txNotifications_.erase(k);
                        break;
                }
            } else if constexpr (std::is_same_v<T, registerSpent>) {
                addSpentRequests(v.c, v.ops);
            } else if constexpr (std::is_same_v<T, unregisterSpent>) {
                removeSpentRequest(v.c.get(), v.op);
            } else if constexpr (std::is_same_v<T, registerAddr>) {
                addAddrRequests(v.c, v.addrs);
            } else if constexpr (std::is_same_v<T, unregisterAddr>) {
                removeAddrRequest(v.c.get(), v.addr);
            }
        },
        m);
}

// Drops each trace of the client from the tables. The caller must keep c alive throughout, as the
// message in handle() does, since the last table entry may go here.
void wsNotificationManager::removeClient(wsClient* c) {
    blockNotifications_.erase(c);
    txNotifications_.erase(c);
    // Copies are needed because removeSpentRequest() and removeAddrRequest() erase from these very
    // sets, and use their argument after the erase.
    auto spent = std::vector<wire::OutPoint>(c->spentRequests.begin(), c->spentRequests.end());
    for (const auto& op : spent) removeSpentRequest(c, op);
    auto addrs = std::vector<std::string>(c->addrRequests.begin(), c->addrRequests.end());
    for (const auto& a : addrs) removeAddrRequest(c, a);
    clients_.erase(c);
}

void wsNotificationManager::notifyBlockConnected(const vornutil::Block& b) {
    auto n = zoltjson::NewBlockConnectedNtfn(b.Hash().String(), b.Height(),
                                             headerTime(b.MsgBlock()->Header));
    auto m = marshalNtfn(n);
    if (!m) {
        rpcsLog().Errorf("Failed to marshal block connected notification: {}", m.error());
        return;
    }
    for (const auto& [_, c] : blockNotifications_) send(*c, *m);
}

void wsNotificationManager::notifyBlockDisconnected(const vornutil::Block& b) {
    auto n = zoltjson::NewBlockDisconnectedNtfn(b.Hash().String(), b.Height(),
                                                headerTime(b.MsgBlock()->Header));
    auto m = marshalNtfn(n);
    if (!m) {
        rpcsLog().Errorf("Failed to marshal block disconnected notification: {}", m.error());
        return;
    }
    for (const auto& [_, c] : blockNotifications_) send(*c, *m);
}

// Goes to every client with block notifications, including those without a filter or a match,
// whose transaction list stays empty.
void wsNotificationManager::notifyFilteredBlockConnected(const vornutil::Block& b) {
    auto header = headerHex(b.MsgBlock()->Header);
    if (!header) {
        rpcsLog().Errorf("Failed to serialize header for filtered block connected notification: {}",
                         header.error());
        return;
    }
    std::unordered_map<wsClient*, std::vector<std::string>> subscribed;
    // Block order lets a filter learn an output from one transaction and match its spend in a
    // later one. The hex is made once, and only for a transaction that somebody matched.
    for (const auto& tx : b.Transactions()) {
        auto who = subscribedClients(*tx, blockNotifications_);
        if (who.empty()) continue;
        std::string hex = txHexString(*tx->MsgTx());
        for (auto* k : who) subscribed[k].push_back(hex);
    }
    // The lists differ between clients, so this notification is marshalled for each of them.
    // Moving the list out is fine, as each key is visited once.
    for (const auto& [k, c] : blockNotifications_) {
        zoltjson::FilteredBlockConnectedNtfn n;
        n.Height = b.Height();
        n.Header = *header;
        if (auto it = subscribed.find(k); it != subscribed.end())
            n.SubscribedTxs = std::move(it->second);
        auto m = marshalNtfn(n);
        if (!m) {
            rpcsLog().Errorf("Failed to marshal filtered block connected notification: {}",
                             m.error());
            return;
        }
        send(*c, *m);
    }
}

void wsNotificationManager::notifyFilteredBlockDisconnected(const vornutil::Block& b) {
    auto header = headerHex(b.MsgBlock()->Header);
    if (!header) {
        rpcsLog().Errorf(
            "Failed to serialize header for filtered block disconnected notification: {}",
            header.error());
        return;
    }
    auto m = marshalNtfn(zoltjson::NewFilteredBlockDisconnectedNtfn(b.Height(), *header));
    if (!m) {
        rpcsLog().Errorf("Failed to marshal block disconnected notification: {}", m.error());
        return;
    }
    for (const auto& [_, c] : blockNotifications_) send(*c, *m);
}

// Reports the sum of the outputs as the amount: outputs of 100,000,000 and 50,000,000 give 1.5.
void wsNotificationManager::notifyForNewTx(const vornutil::Tx& tx) {
    int64_t total = 0;
    for (const auto& out : tx.MsgTx()->TxOut) total += out.Value;
    auto m = marshalNtfn(
        zoltjson::NewTxAcceptedNtfn(tx.Hash().String(), vornutil::Amount(total).ToBCH()));
    if (!m) {
        rpcsLog().Errorf("Failed to marshal tx notification: {}", m.error().Message());
        return;
    }
    // The verbose form costs more to build, so it is made when the first client that wants it is
    // reached, then shared with the later ones.
    std::shared_ptr<const std::string> verbose;
    for (const auto& [_, c] : txNotifications_) {
        if (!c->verboseTxUpdates.load()) {
            send(*c, *m);
            continue;
        }
        if (!verbose) {
            auto raw = createTxRawResult(wsParams(server_), *tx.MsgTx(), tx.Hash().String(),
                                         nullptr, "", 0, 0);
            if (!raw) return;
            auto vm = marshalNtfn(zoltjson::NewTxAcceptedVerboseNtfn(std::move(*raw)));
            if (!vm) {
                rpcsLog().Errorf("Failed to marshal verbose tx notification: {}",
                                 vm.error().Message());
                return;
            }
            verbose = *vm;
        }
        send(*c, verbose);
    }
}

// Inputs go first, so a transaction that spends a watched output and pays a watched address gives
// "redeemingtx" before "recvtx". An empty table skips the work of its half.
void wsNotificationManager::notifyForTx(const vornutil::Tx& tx, const vornutil::Block* block) {
    if (!watchedOutPoints_.empty()) notifyForTxIns(tx, block);
    if (!watchedAddrs_.empty()) notifyForTxOuts(tx, block);
}

// A null block means the transaction is unconfirmed: no block details are sent and the watch
// stays, so the same spend is reported again once mined. With a block, the watch ends.
void wsNotificationManager::notifyForTxIns(const vornutil::Tx& tx, const vornutil::Block* block) {
    std::string hex;
    std::shared_ptr<const std::string> ntfn;
    // Limits a client to one notification for the transaction, however many of its inputs the
    // client watches.
    std::unordered_set<wsClient*> told;
    for (const auto& in : tx.MsgTx()->TxIn) {
        auto it = watchedOutPoints_.find(in.PreviousOutPoint);
        if (it == watchedOutPoints_.end()) continue;
        if (!ntfn) {
            if (hex.empty()) hex = txHexString(*tx.MsgTx());
            std::optional<zoltjson::BlockDetails> details;
            if (block) details = blockDetails(*block, tx.Index());
            auto m = marshalNtfn(zoltjson::NewRedeemingTxNtfn(hex, details));
            if (!m) {
                rpcsLog().Warnf("Failed to marshal redeemingtx notification: {}", m.error());
                continue;
            }
            ntfn = *m;
        }
        auto watchers = it->second;  // removeSpentRequest changes the table
        for (const auto& [k, c] : watchers) {
            // Done for every watcher and input, before the check on told, so that a client already
            // notified still loses its other mined watches.
            if (block) removeSpentRequest(k, in.PreviousOutPoint);
            if (told.insert(k).second) send(*c, ntfn);
        }
    }
}

void wsNotificationManager::notifyForTxOuts(const vornutil::Tx& tx, const vornutil::Block* block) {
    std::string hex;
    std::shared_ptr<const std::string> ntfn;
    std::unordered_set<wsClient*> told;
    const auto& net = wsParams(server_);
    const auto& outs = tx.MsgTx()->TxOut;
    for (uint32_t i = 0; i < outs.size(); i++) {
        auto addrs = txscript::ExtractPkScriptAddrs(outs[i].PkScript, net);
        if (!addrs) continue;
        for (const auto& a : addrs->Addresses) {
            // Matching is by exact text, so a client's address must be spelled as EncodeAddress()
            // gives it; one with the network prefix in front finds nothing.
            auto it = watchedAddrs_.find(a->EncodeAddress());
            if (it == watchedAddrs_.end()) continue;
            if (!ntfn) {
                if (hex.empty()) hex = txHexString(*tx.MsgTx());
                std::optional<zoltjson::BlockDetails> details;
                if (block) details = blockDetails(*block, tx.Index());
                auto m = marshalNtfn(zoltjson::NewRecvTxNtfn(hex, details));
                if (!m) {
                    rpcsLog().Errorf("Failed to marshal processed tx notification: {}", m.error());
                    continue;
                }
                ntfn = *m;
            }
            auto watchers = it->second;
            wire::OutPoint op{tx.Hash(), i};
            for (const auto& [k, c] : watchers) {
                // Each paid output becomes a watch of its own. A transaction with outputs 0 and 1
                // both paying the address adds two outpoints, but told lets just one "recvtx" out.
                addSpentRequests(c, {op});
                if (told.insert(k).second) send(*c, ntfn);
            }
        }
    }
}

// Looks at the filters of all registered clients; no other subscription is needed, and a client
// without a filter is left out by subscribedClients().
void wsNotificationManager::notifyRelevantTxAccepted(const vornutil::Tx& tx) {
    auto who = subscribedClients(tx, clients_);
    if (who.empty()) return;
    auto m = marshalNtfn(zoltjson::NewRelevantTxAcceptedNtfn(txHexString(*tx.MsgTx())));
    if (!m) {
        rpcsLog().Errorf("Failed to marshal notification: {}", m.error());
        return;
    }
    for (auto* k : who)
        if (auto it = clients_.find(k); it != clients_.end()) send(*it->second, *m);
}

// Enters the watches first, since notifyForTxIns() finds its receivers in watchedOutPoints_; then
// looks for spends already in the mempool, which were announced before the watch existed.
void wsNotificationManager::addSpentRequests(const std::shared_ptr<wsClient>& c,
                                             const std::vector<wire::OutPoint>& ops) {
    for (const auto& op : ops) {
        c->spentRequests.insert(op);
        watchedOutPoints_[op][c.get()] = c;
    }
    auto* pool = server_.Config().TxMemPool;
    if (!pool) return;
    std::vector<std::shared_ptr<vornutil::Tx>> spenders;
    // One mempool transaction may spend several of the given outpoints; it is passed on once.
    std::unordered_set<chainhash::Hash> seen;
    for (const auto& op : ops) {
        auto tx = pool->CheckSpend(op);
        if (!tx) continue;
        rpcsLog().Debugf("Found existing mempool spend for outpoint<{}>: {}", op.String(),
                         tx->Hash().String());
        if (seen.insert(tx->Hash()).second) spenders.push_back(std::move(tx));
    }
    for (const auto& tx : spenders) notifyForTxIns(*tx, nullptr);
}

// op must not refer into the client's own set or the table, because it is used after the first
// erase. A missing outpoint is only logged, as clients can ask to stop a watch they never had.
void wsNotificationManager::removeSpentRequest(wsClient* c, const wire::OutPoint& op) {
    c->spentRequests.erase(op);
    auto it = watchedOutPoints_.find(op);
    if (it == watchedOutPoints_.end()) {
        rpcsLog().Warnf("Attempt to remove nonexistent spent request for websocket client {}",
                        c->addr);
        return;
    }
    it->second.erase(c);
    // Empty entries have to go: handle() and notifyForTx() take an empty table to mean there is
    // nothing to look up.
    if (it->second.empty()) watchedOutPoints_.erase(it);
}

// Unlike addSpentRequests(), this does not look back into the mempool: only transactions handled
// later are reported. Repeating an address changes nothing.
void wsNotificationManager::addAddrRequests(const std::shared_ptr<wsClient>& c,
                                            const std::vector<std::string>& addrs) {
    for (const auto& a : addrs) {
        c->addrRequests.insert(a);
        watchedAddrs_[a][c.get()] = c;
    }
}

// Ends the address watch alone. Outpoints that were added through it stay watched until they are
// spent in a block or removed themselves.
void wsNotificationManager::removeAddrRequest(wsClient* c, const std::string& addr) {
    c->addrRequests.erase(addr);
    auto it = watchedAddrs_.find(addr);
    if (it == watchedAddrs_.end()) {
        rpcsLog().Warnf("Attempt to remove nonexistent addr request <{}> for websocket client {}",
                        addr, c->addr);
        return;
    }
    it->second.erase(c);
    if (it->second.empty()) watchedAddrs_.erase(it);
}

}  // namespace vornd::rpc
