// The event streams: transactions through a per-stream filter, and blocks.
#include <fmt/format.h>

#include <chrono>

#include "base/io.h"
#include "base/select.h"
#include "txscript/standard.h"
#include "vornrpc/log.h"
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"
#include "vornrpc/txfilter.h"

namespace vornrpc {

namespace {

// The 32 raw bytes go out in the order the hash stores them, not as hex text, which is how the
// block stream fills transaction_hash.
std::string hashBytes(const chainhash::Hash& h) {
    return std::string(reinterpret_cast<const char*>(h.data()), 32);
}

// The cast truncates toward zero, so a time 1700000000.9 seconds after the epoch gives 1700000000.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Ends a subscription on whichever path a handler returns. It holds a plain pointer, so it must be
// declared after the owner of the subscription: locals are destroyed in reverse order, and
// Unsubscribe then still runs on a live object.
struct unsubscriber {
    rpcEventSubscription* sub;
    ~unsubscriber() { sub->Unsubscribe(); }
};

// The filter's own message goes to the client unchanged, and the status ends the stream.
grpc::Status filterError(const base::Error& err) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

// What a stream does once its queue's output closed: an overflow ends it with the
// mend's status; a stopped service leaves it open until its call ends.
grpc::Status afterQueueClosed(rpcEventSubscription& sub, ServerStream& stream,
                              std::string_view method) {
    // Overflow and a stopped service both appear as a closed queue, so this flag is what tells
    // them apart.
    if (sub.Overflowed()) {
        log().Infof("{} stream ended: subscriber too slow: events dropped", method);
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "subscriber too slow: events dropped");
    }
    // Blocks until the call's own end is signalled, so the client of a stopped service sees an
    // open, silent stream rather than an early OK.
    stream.Done()->Recv();
    return grpc::Status::OK;
}

// Tells why a wait finished: an event arrived, the call ended, or the event queue closed. A
// handler returns on the last two.
enum class wake { event, ended, closed };

// Waits for the next event of a server stream, or the end of its call or queue.
wake nextEvent(ServerStream& stream, rpcEventSubscription& sub, std::optional<rpcEvent>* ev) {
    // Holds unless one of the handlers below overwrites it, so an arriving event needs no
    // assignment of its own.
    wake w = wake::event;
    base::Select()
        .Recv(stream.Done(), [&] { w = wake::ended; })
        .Recv(sub.Events(),
              [&](std::optional<rpcEvent> e) {
                  // An empty optional means the queue closed. It is still moved into *ev, so *ev
                  // holds a value exactly when the result is wake::event, and callers may
                  // dereference it in that case alone.
                  if (!e) w = wake::closed;
                  *ev = std::move(e);
              })
        .Wait();
    return w;
}

}  // namespace

// What one transaction stream remembers between events. It lives on the handler's stack and is
// passed by reference to the event and send steps, so a filter or flag changed by a later request
// applies from the next event on.
struct GrpcServer::txStreamState {
    txFilter filter;
    // Both inclusion flags start off, so the bidirectional stream delivers nothing until a request
    // turns one of them on.
    bool includeMempool = false;
    bool includeInBlock = false;
    bool serializeTx = false;
    // A view, not a copy: the text must outlive the stream, which the string literals assigned by
    // the handlers do.
    std::string_view method;  // the tag of the token feed's log lines
};

// Sends one message and turns a failed send into the status the handler should end with. OK does
// not prove delivery: it is also returned when the call has ended, and the caller finds that out
// from stream.Done().
grpc::Status GrpcServer::sendOrEnd(const google::protobuf::MessageLite& m, ServerStream& stream,
                                   rpcEventSubscription& sub, std::string_view method) {
    // Passing the subscription's done channel lets the end of the queue interrupt a send that a
    // slow client is holding up.
    if (stream.Send(m, sub.done_.get())) return grpc::Status::OK;
    // Either the call ended (no error for anyone to see) or the queue ended meanwhile.
    if (sub.done_->Closed() && !stream.Done()->Closed()) {
        return afterQueueClosed(sub, stream, method);
    }
    return grpc::Status::OK;
}

// Builds and sends one notification. A non-null block means the transaction is confirmed and desc
// is not used; with a null block desc must be set, because the unconfirmed form reads its pool
// fields.
grpc::Status GrpcServer::sendTx(txStreamState& st, const vornutil::Tx& tx,
                                const vornutil::Block* block, const TxDesc* desc,
                                ServerStream& stream, rpcEventSubscription& sub) {
    pb::TransactionNotification n;
    n.set_type(block ? pb::TransactionNotification::CONFIRMED
                     : pb::TransactionNotification::UNCONFIRMED);
    // The serialized form carries the type and the raw bytes alone: confirmations, input metadata
    // and pool fields are all skipped, for confirmed and unconfirmed transactions alike.
    if (st.serializeTx) {
        base::BytesWriter w;
        if (tx.MsgTx()->VornEncode(w, 70016, wire::BaseEncoding)) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "error serializing transaction");
        }
        n.set_serialized_transaction(std::string(w.Data().begin(), w.Data().end()));
    } else if (block) {
        // The block itself counts as one confirmation: with the tip at 105, a block at 103 gives
        // 105 - 103 + 1 = 3, and the tip block gives 1.
        int32_t confirmations = chain->BestSnapshot()->Height - block->Height() + 1;
        auto* t = n.mutable_confirmed_transaction();
        *t = marshalTransaction(tx, confirmations, &block->MsgBlock()->Header, block->Height(),
                                *this);
        // Input metadata for confirmed transactions is added when there is a transaction index. A
        // failure here ends the stream, unlike the pool lookup below.
        if (txIndex) {
            if (auto s = setInputMetadata(t); !s.ok()) return s;
        }
    } else {
        auto* m = n.mutable_unconfirmed_transaction();
        auto* t = m->mutable_transaction();
        *t = marshalTransaction(tx, 0, nullptr, 0, *this);
        if (txMemPool) {
            // A failed lookup is tolerated: the notification still goes out, just without the
            // metadata from the view.
            if (auto view = txMemPool->FetchInputUtxos(tx)) {
                setInputMetadataFromView(t, tx, *view, false);
            }
        }
        m->set_added_time(unixSeconds(desc->Added));
        m->set_added_height(desc->Height);
        m->set_fee(desc->Fee);
        m->set_fee_per_kb(desc->FeePerKB);
        m->set_starting_priority(desc->StartingPriority);
    }
    return sendOrEnd(n, stream, sub, st.method);
}

// Routes one event to sendTx. Event kinds other than a connected block or an accepted transaction
// fall through to OK, as do events the flags exclude, so the stream simply goes on to the next
// one.
grpc::Status GrpcServer::handleTxEvent(txStreamState& st, const rpcEvent& ev, ServerStream& stream,
                                       rpcEventSubscription& sub) {
    if (auto* c = std::get_if<rpcEventBlockConnected>(&ev)) {
        // The flag is tested first, so a stream without block transactions never walks the block.
        if (!st.includeInBlock || !c->Block) return grpc::Status::OK;
        std::string tag = fmt::format("{} rpcEventBlockConnected", st.method);
        for (const auto& tx : c->Block->Transactions()) {
            if (!st.filter.MatchAndUpdate(*tx, *chainParams)) continue;
            // For a block the token check runs on transactions the filter has matched; for the
            // pool event below it runs before the filter is asked.
            if (slpIndex) checkSlpTxOnEvent(*tx, tag);
            if (auto s = sendTx(st, *tx, c->Block.get(), nullptr, stream, sub); !s.ok()) return s;
            // sendTx returns OK even when the call is gone, so without this test the rest of a
            // large block would be marshalled for nobody.
            if (stream.Done()->Closed()) return grpc::Status::OK;
        }
        return grpc::Status::OK;
    }
    if (auto* a = std::get_if<rpcEventTxAccepted>(&ev)) {
        if (!st.includeMempool || !a->TxDesc || !a->TxDesc->Tx) return grpc::Status::OK;
        const auto& tx = *a->TxDesc->Tx;
        if (slpIndex) checkSlpTxOnEvent(tx, fmt::format("{} rpcEventTxAccepted", st.method));
        if (!st.filter.MatchAndUpdate(tx, *chainParams)) return grpc::Status::OK;
        return sendTx(st, tx, nullptr, a->TxDesc.get(), stream, sub);
    }
    return grpc::Status::OK;
}

// Serves a stream whose filter is fixed by its single request. It subscribes before reading the
// filter, so events arriving meanwhile are queued, and a bad filter still unsubscribes through the
// guard.
grpc::Status GrpcServer::SubscribeTransactions(const pb::SubscribeTransactionsRequest& req,
                                               ServerStream& stream) {
    auto sub = subscribeEvents(streamQueueLimits);
    unsubscriber guard{sub.get()};
    txStreamState st;
    st.method = "SubscribeTransactions";
    // An absent subscribe field is passed as null rather than as an empty message.
    if (auto err = st.filter.AddRPCFilter(req.has_subscribe() ? &req.subscribe() : nullptr,
                                          *chainParams)) {
        return filterError(err);
    }
    st.includeMempool = req.include_mempool();
    st.includeInBlock = req.include_in_block();
    st.serializeTx = req.serialize_tx();
    for (;;) {
        std::optional<rpcEvent> ev;
        switch (nextEvent(stream, *sub, &ev)) {
            case wake::ended:
                return grpc::Status::OK;
            case wake::closed:
                return afterQueueClosed(*sub, stream, st.method);
            case wake::event:
                break;
        }
        if (auto s = handleTxEvent(st, *ev, stream, *sub); !s.ok()) return s;
    }
}

// Lets the client change its filter while events flow. A spawned reader receives requests and
// hands them to this loop over a channel, so the filter state is touched by the handler alone and
// needs no lock. The reader keeps a shared_ptr to the stream because it can still be in Recv after
// the handler has returned.
grpc::Status GrpcServer::SubscribeTransactionStream(std::shared_ptr<ServerStream> streamPtr) {
    ServerStream& stream = *streamPtr;
    auto requests = base::MakeChan<std::string>();
    auto handlerDone = base::MakeChan<std::monostate>();
    // The reader: hands each request over while the handler runs, and ends at the end
    // of the client's side, on a failed receive, or once the handler returned and the
    // call ended.
    spawn([requests, handlerDone, streamPtr] {
        for (;;) {
            std::string err;
            auto msg = streamPtr->Recv(&err);
            if (!msg) {
                if (!err.empty()) log().Debugf("Error reading from client stream: {}", err);
                break;
            }
            bool over = false;
            // Waiting on handlerDone as well frees a reader that holds a request nobody will take
            // any more; a plain send could block it for good.
            base::Select()
                .Send(requests.get(), std::move(*msg))
                .Recv(handlerDone.get(), [&] { over = true; })
                .Wait();
            if (over) break;
        }
        // The closed channel reaches the handler as an empty optional, which it reads as the
        // client being done.
        requests->Close();
    });
    // Signals the reader on every return. It is declared before the subscription, so on exit the
    // guard unsubscribes first and the reader is released last.
    struct closer {
        base::Chan<std::monostate>* c;
        ~closer() { c->Close(); }
    } closeOnReturn{handlerDone.get()};

    auto sub = subscribeEvents(streamQueueLimits);
    unsubscriber guard{sub.get()};
    txStreamState st;
    st.method = "SubscribeTransactionStream";
    for (;;) {
        std::optional<rpcEvent> ev;
        std::optional<std::string> req;
        bool ended = false, closed = false, clientDone = false;
        // One case completes per round, so after the checks below at most one of ev and req holds
        // a value.
        base::Select()
            .Recv(stream.Done(), [&] { ended = true; })
            .Recv(sub->Events(),
                  [&](std::optional<rpcEvent> e) {
                      if (!e) closed = true;
                      ev = std::move(e);
                  })
            .Recv(requests.get(),
                  [&](std::optional<std::string> r) {
                      if (!r) clientDone = true;
                      req = std::move(r);
                  })
            .Wait();
        // The client closing its side ends the whole stream with OK, even if events are still
        // queued.
        if (ended || clientDone) return grpc::Status::OK;
        if (closed) return afterQueueClosed(*sub, stream, st.method);
        if (req) {
            pb::SubscribeTransactionsRequest r;
            if (!r.ParseFromString(*req)) {
                return grpc::Status(grpc::StatusCode::INTERNAL, "could not decode request");
            }
            // The flags are replaced by each request while filter entries accumulate. A request
            // that just unsubscribes something must therefore repeat the flags, or unset ones turn
            // off.
            st.includeMempool = r.include_mempool();
            st.includeInBlock = r.include_in_block();
            st.serializeTx = r.serialize_tx();
            // Additions come before removals, so an entry named in both lists is added and then
            // removed.
            if (auto err = st.filter.AddRPCFilter(r.has_subscribe() ? &r.subscribe() : nullptr,
                                                  *chainParams)) {
                return filterError(err);
            }
            if (auto err = st.filter.RemoveRPCFilter(
                    r.has_unsubscribe() ? &r.unsubscribe() : nullptr, *chainParams)) {
                return filterError(err);
            }
            // This round was woken by a request, so ev is empty and must not reach the dereference
            // below.
            continue;
        }
        if (auto s = handleTxEvent(st, *ev, stream, *sub); !s.ok()) return s;
    }
}

// Fills one block notification in one of four forms: raw bytes, info alone, info with transaction
// hashes, or info with full transactions. serialize_block is tested first and so overrides the
// other options.
grpc::Status GrpcServer::blockNotification(const pb::SubscribeBlocksRequest& req,
                                           const vornutil::Block& block, bool connected,
                                           pb::BlockNotification* out) {
    out->set_type(connected ? pb::BlockNotification::CONNECTED
                            : pb::BlockNotification::DISCONNECTED);
    // Looked up before the form is chosen, so an unknown block fails the request even when raw
    // bytes were asked for.
    auto mt = chain->MedianTimeByHash(block.Hash());
    if (!mt) return grpc::Status(grpc::StatusCode::UNKNOWN, mt.error().Message());
    // For a disconnected block this can reach zero: if the tip has already moved back to 99, block
    // 100 gives 99 - 100 + 1 = 0.
    int32_t confirmations = chain->BestSnapshot()->Height - block.Height() + 1;
    if (req.serialize_block()) {
        base::BytesWriter w;
        if (block.MsgBlock()->VornEncode(w, 70016, wire::BaseEncoding)) {
            return grpc::Status(grpc::StatusCode::INTERNAL, "block serialization error");
        }
        out->set_serialized_block(std::string(w.Data().begin(), w.Data().end()));
        return grpc::Status::OK;
    }
    if (!req.full_block()) {
        *out->mutable_block_info() = marshalBlockInfo(block, confirmations, *mt, *chainParams);
        return grpc::Status::OK;
    }
    auto* blk = out->mutable_marshaled_block();
    *blk->mutable_info() = marshalBlockInfo(block, confirmations, *mt, *chainParams);
    const auto& txs = block.Transactions();
    if (!req.full_transactions()) {
        for (const auto& tx : txs)
            blk->add_transaction_data()->set_transaction_hash(hashBytes(tx->Hash()));
        return grpc::Status::OK;
    }
    return fullBlockTransactions(block, confirmations, false, blk);
}

// Streams connected and disconnected blocks. Notifications are built here on the handler's side,
// so while one is being built or sent, further events wait in the subscription's queue.
grpc::Status GrpcServer::SubscribeBlocks(const pb::SubscribeBlocksRequest& req,
                                         ServerStream& stream) {
    auto sub = subscribeEvents(streamQueueLimits);
    unsubscriber guard{sub.get()};
    constexpr std::string_view method = "SubscribeBlocks";
    for (;;) {
        std::optional<rpcEvent> ev;
        switch (nextEvent(stream, *sub, &ev)) {
            case wake::ended:
                return grpc::Status::OK;
            case wake::closed:
                return afterQueueClosed(*sub, stream, method);
            case wake::event:
                break;
        }
        const vornutil::Block* block = nullptr;
        bool connected = false;
        if (auto* c = std::get_if<rpcEventBlockConnected>(&*ev)) {
            block = c->Block.get();
            connected = true;
        } else if (auto* d = std::get_if<rpcEventBlockDisconnected>(&*ev)) {
            block = d->Block.get();
        }
        // Skips other event kinds as well as block events that carry no block.
        if (!block) continue;
        pb::BlockNotification n;
        if (auto s = blockNotification(req, *block, connected, &n); !s.ok()) return s;
        // OK here may mean the call has ended; the next nextEvent then sees that and returns.
        if (auto s = sendOrEnd(n, stream, *sub, method); !s.ok()) return s;
    }
}

}  // namespace vornrpc
