/*
 * Serves gRPC calls without generated stubs. CreateReactor finds the method by its path, checks
 * the token and hands the call to a reactor that refuses it, answers reflection, runs a unary
 * handler on the worker pool or runs an event stream on its own thread. Messages travel as
 * ByteBuffers and are flattened to strings before they are parsed. Each reactor is created with
 * new, derives from reactorBase and deletes itself in OnDone, after the final status has been
 * counted and logged. buildGrpcServer sets this up: it binds the listeners, ties service and
 * transport together, and only then serves.
 */
#include "vornd/grpc/grpcserver.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/select.h"
#include "vornd/config/config.h"
#include "vornd/grpc/grpcserver_internal.h"
#include "vornrpc/log.h"
#include "vornrpc/methods.h"

namespace vornd::grpc {

using vornd::config::config;
using vornd::config::defaultRPCAuthTimeout;

using vornrpc::log;

namespace internal {

// Switched on by buildGrpcServer after the metric series exist. The reactors test it before each
// count, so without a metrics listener the registry is never touched.
std::atomic<bool> prometheusEnabled{false};

std::string_view codeName(::grpc::StatusCode code) {
    // Indexed by the numeric status code, so the order matters: 5 gives "NotFound" and 16, the
    // last entry, gives "Unauthenticated".
    static constexpr std::string_view names[] = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    // A negative code turns into a huge unsigned index, so the one upper bound check below covers
    // both ends and yields "Unknown".
    auto i = static_cast<size_t>(code);
    return i < std::size(names) ? names[i] : "Unknown";
}

grpcMetrics& grpcMetrics::Get() {
    static grpcMetrics m;
    return m;
}

grpcMetrics::grpcMetrics() : registry_(std::make_shared<prometheus::Registry>()) {
    // Register returns a reference to a family that the registry owns; the raw pointers kept here
    // and below are valid for as long as registry_ holds the registry.
    started_ = &prometheus::BuildCounter()
                    .Name("grpc_server_started_total")
                    .Help("Total number of RPCs started on the server.")
                    .Register(*registry_);
    handled_ = &prometheus::BuildCounter()
                    .Name("grpc_server_handled_total")
                    .Help(
                        "Total number of RPCs completed on the server, regardless of success or "
                        "failure.")
                    .Register(*registry_);
    received_ = &prometheus::BuildCounter()
                     .Name("grpc_server_msg_received_total")
                     .Help("Total number of RPC stream messages received on the server.")
                     .Register(*registry_);
    sent_ = &prometheus::BuildCounter()
                 .Name("grpc_server_msg_sent_total")
                 .Help("Total number of gRPC stream messages sent by the server.")
                 .Register(*registry_);
    seconds_ = &prometheus::BuildHistogram()
                    .Name("grpc_server_handling_seconds")
                    .Help(
                        "Histogram of response latency (seconds) of gRPC that had been "
                        "application-level handled by the server.")
                    .Register(*registry_);
}

namespace {
prometheus::Labels labelsOf(std::string_view type, std::string_view service,
                            std::string_view method) {
    return {{"grpc_type", std::string(type)},
            {"grpc_service", std::string(service)},
            {"grpc_method", std::string(method)}};
}
const prometheus::Histogram::BucketBoundaries& buckets() {
    // Upper bounds in seconds. A call of 0.03 s is first counted under 0.05, and one longer than
    // 10 s falls only in the implicit +Inf bucket.
    static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                           0.5,   1,    2.5,   5,    10};
    return b;
}
}  // namespace

// Adding a label set creates its series at zero, or returns the one already there. Doing this up
// front makes a method show up in a scrape before its first call, and later counts land on the
// same series because labelsOf builds the same labels.
void grpcMetrics::InitMethod(std::string_view type, std::string_view service,
                             std::string_view method) {
    auto l = labelsOf(type, service, method);
    started_->Add(l);
    received_->Add(l);
    sent_->Add(l);
    seconds_->Add(l, buckets());
    // One completed-calls series for each status code, 0 to 16, matching the 17 entries in
    // codeName.
    for (int c = 0; c <= 16; ++c) {
        auto lc = l;
        lc.emplace("grpc_code", std::string(codeName(static_cast<::grpc::StatusCode>(c))));
        handled_->Add(lc);
    }
}

void grpcMetrics::Started(std::string_view type, std::string_view service,
                          std::string_view method) {
    started_->Add(labelsOf(type, service, method)).Increment();
}

void grpcMetrics::Handled(std::string_view type, std::string_view service, std::string_view method,
                          ::grpc::StatusCode code, double seconds) {
    auto l = labelsOf(type, service, method);
    // Observed before grpc_code joins the labels: the histogram is kept per method, while the
    // completed counter is split by status as well.
    seconds_->Add(l, buckets()).Observe(seconds);
    l.emplace("grpc_code", std::string(codeName(code)));
    handled_->Add(l).Increment();
}

void grpcMetrics::MsgReceived(std::string_view type, std::string_view service,
                              std::string_view method) {
    received_->Add(labelsOf(type, service, method)).Increment();
}

void grpcMetrics::MsgSent(std::string_view type, std::string_view service,
                          std::string_view method) {
    sent_->Add(labelsOf(type, service, method)).Increment();
}

// ---- the call path

std::string flatten(const ::grpc::ByteBuffer& b) {
    std::vector<::grpc::Slice> slices;
    std::string out;
    // A buffer that cannot be dumped yields an empty string, which the callers cannot tell from an
    // empty message.
    if (!b.Dump(&slices).ok()) return out;
    out.reserve(b.Length());
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Gives the grpc_type label. The views point at string literals, so a reactor may keep them for
// its whole life.
std::string_view typeLabel(vornrpc::MethodKind k) {
    switch (k) {
        case vornrpc::MethodKind::Unary:
            return "unary";
        case vornrpc::MethodKind::ServerStreaming:
            return "server_stream";
        default:
            return "bidi_stream";
    }
}

// Lets a unary handler poll for cancellation without knowing grpc++. The context is borrowed, not
// owned.
class callCtx final : public vornrpc::CallContext {
  public:
    explicit callCtx(::grpc::GenericCallbackServerContext* c) : c_(c) {}
    bool Cancelled() const override { return c_->IsCancelled(); }

  private:
    ::grpc::GenericCallbackServerContext* c_;
};

::grpc::ByteBuffer bufferOf(const std::string& s) {
    ::grpc::Slice slice(s);
    return ::grpc::ByteBuffer(&slice, 1);
}

// What every reactor shares: the call's labels and its metrics and log lines once
// it is done.
class reactorBase : public ::grpc::ServerGenericBidiReactor {
  public:
    // kind and typeLbl are stored as views and must refer to storage that outlives the call; the
    // callers pass literals. The service and method names are copied.
    reactorBase(grpcTransport* t, ::grpc::GenericCallbackServerContext* ctx, std::string_view kind,
                std::string_view typeLbl)
        : t_(t), ctx_(ctx), kind_(kind), type_(typeLbl), start_(Clock::now()) {
        std::string_view m = ctx->method();
        service_ = std::string(vornrpc::serviceName(m));
        // The method label is what follows the last slash: "/pkg.Svc/Foo" gives "Foo". A path with
        // no slash is used whole.
        auto slash = m.rfind('/');
        method_ = std::string(slash == std::string_view::npos ? m : m.substr(slash + 1));
        if (prometheusEnabled.load()) grpcMetrics::Get().Started(type_, service_, method_);
    }

    // The last reaction grpc++ runs for a call, reached only after Finish and once no operation is
    // pending. Refused calls pass through here too, so they are counted like the others.
    void OnDone() override {
        if (prometheusEnabled.load()) {
            // Measured from the construction of the reactor, so for an event stream this is the
            // whole time it stayed open.
            std::chrono::duration<double> d = Clock::now() - start_;
            grpcMetrics::Get().Handled(type_, service_, method_, final_.error_code(), d.count());
        }
        // Logged only for a failure that came after the call was accepted and only when the peer
        // has a name.
        if (!final_.ok() && handled_ && !peer_.empty()) {
            log().Errorf("{} method {} invoked by {} errored: {}", kind_, ctx_->method(), peer_,
                         final_.error_message());
        }
        delete this;
    }

    void finishWith(const ::grpc::Status& st, bool handled) {
        // The fields must be set before Finish: OnDone reads them, and it may run on another
        // thread and delete this object before Finish has returned here.
        final_ = st;
        handled_ = handled;
        Finish(st);
    }

    grpcTransport* t_;
    ::grpc::GenericCallbackServerContext* ctx_;
    // "Unary" or "Streaming", used in log lines; type_ is the finer label used in the metrics.
    std::string_view kind_;
    std::string_view type_;
    std::string service_;
    std::string method_;
    std::string peer_;
    Clock::time_point start_;
    ::grpc::Status final_;
    // Stays false for refused calls and for calls whose request message never came, which keeps
    // them out of the error log.
    bool handled_ = false;
};

// Finishes the call inside its own constructor. grpc++ holds operations started before the reactor
// is bound to the call and runs them afterwards, so this is allowed.
class refusedReactor final : public reactorBase {
  public:
    refusedReactor(grpcTransport* t, ::grpc::GenericCallbackServerContext* ctx,
                   std::string_view kind, std::string_view typeLbl, const ::grpc::Status& st,
                   bool handled, std::string peer)
        : reactorBase(t, ctx, kind, typeLbl) {
        peer_ = std::move(peer);
        finishWith(st, handled);
    }
};

// Path of a unary call: one read, the handler on a worker, then the reply and the status in a
// single operation. The buffers are members because grpc++ uses them after the Start calls have
// returned.
class unaryReactor final : public reactorBase {
  public:
    unaryReactor(grpcTransport* t, ::grpc::GenericCallbackServerContext* ctx,
                 const vornrpc::Method* m, std::shared_ptr<vornrpc::GrpcServer> svc,
                 std::string peer)
        : reactorBase(t, ctx, "Unary", "unary"), m_(m), svc_(std::move(svc)), cctx_(ctx) {
        peer_ = std::move(peer);
        StartRead(&in_);
    }

    void OnReadDone(bool ok) override {
        // The client ended its side, or the call broke off, before a request arrived.
        if (!ok) {
            finishWith(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request message"), false);
            return;
        }
        if (prometheusEnabled.load()) grpcMetrics::Get().MsgReceived(type_, service_, method_);
        // Handlers read the stores and may block; they never run on grpc++'s tasks.
        boost::asio::post(t_->Workers(), [this] {
            std::string reply;
            auto st = m_->Unary(*svc_, cctx_, flatten(in_), &reply);
            // The reference is dropped while this object still surely exists. After the call is
            // finished the reactor can be deleted at any moment, and it then no longer holds the
            // service.
            svc_.reset();
            if (!st.ok()) {
                finishWith(st, true);
                return;
            }
            out_ = bufferOf(reply);
            // Set by hand because StartWriteAndFinish ends the call without going through
            // finishWith; OnDone needs both fields.
            final_ = ::grpc::Status::OK;
            handled_ = true;
            // Counted before the write starts, since no member may be touched after
            // StartWriteAndFinish.
            if (prometheusEnabled.load()) grpcMetrics::Get().MsgSent(type_, service_, method_);
            StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
        });
    }

  private:
    const vornrpc::Method* m_;
    std::shared_ptr<vornrpc::GrpcServer> svc_;
    callCtx cctx_;
    ::grpc::ByteBuffer in_;
    ::grpc::ByteBuffer out_;
};

// Answers reflection requests strictly in turn: read, write the answer, read again. With only one
// operation pending at a time, the two buffers can be reused.
class reflectionReactor final : public reactorBase {
  public:
    reflectionReactor(grpcTransport* t, ::grpc::GenericCallbackServerContext* ctx, std::string peer)
        : reactorBase(t, ctx, "Streaming", "bidi_stream") {
        peer_ = std::move(peer);
        StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
        // No further request is the normal end of the conversation, hence OK.
        if (!ok) {
            finishWith(::grpc::Status::OK, true);
            return;
        }
        out_ = bufferOf(reflectionAnswer(flatten(in_)));
        StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
        if (!ok) {
            finishWith(::grpc::Status(::grpc::StatusCode::CANCELLED, "write failed"), true);
            return;
        }
        StartRead(&in_);
    }

  private:
    ::grpc::ByteBuffer in_;
    ::grpc::ByteBuffer out_;
};

// The transport's side of an event stream. The handler runs on a task of its own and
// writes and reads through this object, which outlives the reactor: once Finish has
// been called nothing here touches the reactor again.
class streamCall final : public vornrpc::ServerStream {
  public:
    base::Chan<std::monostate>* Done() override { return done_.get(); }

    bool Send(const google::protobuf::MessageLite& m, base::Chan<std::monostate>* abort) override {
        base::ChanPtr<std::monostate> wrote;
        {
            std::lock_guard lk(mu_);
            // grpc++ allows one write at a time. A second Send during a pending write is turned
            // down, as is one after Finish or after cancellation.
            if (!reactor_ || writing_ || done_->Closed()) return false;
            out_ = bufferOf(m.SerializeAsString());
            writing_ = true;
            // A fresh channel for each write, because completion is signalled by closing it. The
            // local copy is what this call waits on.
            wrote_ = base::MakeChan<std::monostate>();
            wrote = wrote_;
            reactor_->StartWrite(&out_);
        }
        bool completed = false;
        // Waits without the lock, which WriteDone needs in order to report. If the wait ends
        // through cancellation or abort, the write is still pending: writing_ stays true and out_
        // stays untouched until WriteDone arrives.
        base::Select()
            .Recv(wrote.get(), [&] { completed = true; })
            .Recv(done_.get())
            .Recv(abort)
            .Wait();
        std::lock_guard lk(mu_);
        // False means the message cannot be counted as sent: the write failed, or the wait was cut
        // short.
        return completed && writeOk_;
    }

    // Blocks until the client's next message or the end of its side. Only one caller may be in
    // here at a time, since read_ and in_ serve a single read.
    std::optional<std::string> Recv(std::string* err) override {
        base::ChanPtr<std::monostate> read;
        {
            std::lock_guard lk(mu_);
            if (!reactor_) return std::nullopt;
            read_ = base::MakeChan<std::monostate>();
            read = read_;
            reactor_->StartRead(&in_);
        }
        // There is no need to watch done_ here: grpc++ completes a pending read with ok false when
        // the call is cancelled, and ReadDone then closes this channel.
        read->Recv();
        std::lock_guard lk(mu_);
        if (!readOk_) {
            *err = readErr_;
            return std::nullopt;
        }
        return flatten(in_);
    }

    // ---- from the reactor
    void Attach(::grpc::ServerGenericBidiReactor* r) {
        // Called from the reactor's constructor before any read or write can be started through
        // this object.
        std::lock_guard lk(mu_);
        reactor_ = r;
    }
    void WriteDone(bool ok) {
        std::lock_guard lk(mu_);
        writing_ = false;
        writeOk_ = ok;
        wrote_->Close();
    }
    void ReadDone(bool ok, bool cancelled) {
        std::lock_guard lk(mu_);
        readOk_ = ok;
        // Set only for a cancelled call. When the client simply closed its side the text stays
        // empty, so the caller of Recv can tell the two apart.
        if (!ok && cancelled) readErr_ = "rpc error: code = Canceled desc = context canceled";
        read_->Close();
    }
    // Wakes a Send that is waiting and closes the channel the handler gets from Done.
    void Cancelled() { done_->Close(); }
    // The handler's end: the reactor is not touched again.
    void Finish(const ::grpc::Status& st,
                const std::function<void(const ::grpc::Status&)>& finish) {
        {
            std::lock_guard lk(mu_);
            // Cleared under the lock and before finish runs: finishing can delete the reactor, and
            // a later Send or Recv must see null instead of a dangling pointer.
            reactor_ = nullptr;
        }
        finish(st);
    }

  private:
    std::mutex mu_;
    ::grpc::ServerGenericBidiReactor* reactor_ = nullptr;
    base::ChanPtr<std::monostate> done_ = base::MakeChan<std::monostate>();
    base::ChanPtr<std::monostate> wrote_;
    base::ChanPtr<std::monostate> read_;
    bool writing_ = false;
    bool writeOk_ = false;
    bool readOk_ = false;
    std::string readErr_;
    ::grpc::ByteBuffer out_;
    ::grpc::ByteBuffer in_;
};

// One event stream: the request (server streams) is read here, then the handler runs
// on its own task until the call ends.
class streamReactor final : public reactorBase {
  public:
    streamReactor(grpcTransport* t, ::grpc::GenericCallbackServerContext* ctx,
                  const vornrpc::Method* m, std::shared_ptr<vornrpc::GrpcServer> svc,
                  std::string peer, streamLimiter::slot slot)
        : reactorBase(t, ctx, "Streaming", typeLabel(m->Kind)),
          m_(m),
          svc_(std::move(svc)),
          call_(std::make_shared<streamCall>()),
          slot_(std::move(slot)) {
        peer_ = std::move(peer);
        call_->Attach(this);
        // A bidirectional stream has no single request, so its handler starts at once and does all
        // reads itself through Recv.
        if (m_->Kind == vornrpc::MethodKind::BidiStreaming) {
            run({});
        } else {
            StartRead(&in_);
        }
    }

    void OnReadDone(bool ok) override {
        // The first read of a server stream is the request. Once the handler has started,
        // completed reads belong to its Recv.
        if (!started_) {
            if (!ok) {
                call_->Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request message"),
                              [this](const ::grpc::Status& st) { finishWith(st, false); });
                return;
            }
            if (prometheusEnabled.load()) grpcMetrics::Get().MsgReceived(type_, service_, method_);
            run(flatten(in_));
            return;
        }
        call_->ReadDone(ok, ctx_->IsCancelled());
    }
    void OnWriteDone(bool ok) override {
        if (ok && prometheusEnabled.load()) grpcMetrics::Get().MsgSent(type_, service_, method_);
        call_->WriteDone(ok);
    }
    void OnCancel() override { call_->Cancelled(); }

  private:
    void run(std::string request) {
        // Set before the thread starts, so that a read begun by the handler is passed to ReadDone
        // and not taken for the request.
        started_ = true;
        // Counted in before the thread exists, so a closing transport that waits for stream tasks
        // cannot miss this one.
        t_->StreamStarted();
        // The thread takes its own call, service, transport pointer and slot because the reactor
        // may be gone after Finish. Until then this is valid: grpc++ does not run OnDone before
        // the call is finished.
        std::thread([this, request = std::move(request), call = call_, svc = std::move(svc_),
                     t = t_, slot = std::move(slot_)]() mutable {
            ::grpc::Status st = serve(*svc, request, call);
            // Given back before the client can see the end of the stream, so a client that reopens
            // at once does not compete with its own old slot.
            slot.reset();
            call->Finish(st, [this](const ::grpc::Status& s) { finishWith(s, true); });
            // Counted out first: dropping the last reference to the service may close
            // the transport, which waits for every stream task, this one included.
            t->StreamEnded();
            svc.reset();
        }).detach();
    }

    ::grpc::Status serve(vornrpc::GrpcServer& svc, const std::string& request,
                         const std::shared_ptr<streamCall>& call) {
        // The bidirectional handler gets shared ownership, so it may keep the call after
        // returning; Send then just returns false.
        if (m_->Name == "SubscribeTransactionStream") return svc.SubscribeTransactionStream(call);
        if (m_->Name == "SubscribeTransactions") {
            pb::SubscribeTransactionsRequest req;
            if (!req.ParseFromString(request)) {
                return ::grpc::Status(::grpc::StatusCode::INTERNAL, "could not decode request");
            }
            return svc.SubscribeTransactions(req, *call);
        }
        // Whatever streaming method was not matched above is taken as SubscribeBlocks. A new one
        // needs its own branch, or its request is decoded as the wrong message.
        pb::SubscribeBlocksRequest req;
        if (!req.ParseFromString(request)) {
            return ::grpc::Status(::grpc::StatusCode::INTERNAL, "could not decode request");
        }
        return svc.SubscribeBlocks(req, *call);
    }

    const vornrpc::Method* m_;
    // Null once run has moved it into the stream's thread.
    std::shared_ptr<vornrpc::GrpcServer> svc_;
    std::shared_ptr<streamCall> call_;
    // The stream's place among the bounded ones; its task holds it once it runs.
    streamLimiter::slot slot_;
    ::grpc::ByteBuffer in_;
    bool started_ = false;
};

// The views point into the context's metadata and are valid only while the context lives. A key
// sent several times gives several values, an absent one an empty vector.
std::vector<std::string_view> metadataValues(const ::grpc::GenericCallbackServerContext* ctx,
                                             std::string_view key) {
    std::vector<std::string_view> v;
    auto [b, e] = ctx->client_metadata().equal_range(::grpc::string_ref(key.data(), key.size()));
    for (auto it = b; it != e; ++it) v.emplace_back(it->second.data(), it->second.size());
    return v;
}

}  // namespace

::grpc::ServerGenericBidiReactor* genericDispatcher::CreateReactor(
    ::grpc::GenericCallbackServerContext* ctx) {
    const std::string& path = ctx->method();
    std::string_view service = vornrpc::serviceName(path);
    // Null for the reflection service and for unknown names; those calls are labelled as
    // bidirectional streams below.
    const vornrpc::Method* m =
        service == vornrpc::ServiceFullName ? vornrpc::FindMethod(path) : nullptr;
    bool unary = m && m->Kind == vornrpc::MethodKind::Unary;
    std::string_view kind = unary ? "Unary" : "Streaming";
    std::string_view type = m ? typeLabel(m->Kind) : "bidi_stream";
    std::string peer = t_->PeerName(ctx->peer());
    if (!peer.empty()) log().Infof("{} method {} invoked by {}", kind, path, peer);

    auto tokenValues = metadataValues(ctx, "authenticationtoken");
    // Checked before the service and method are, so a caller without the right token gets
    // UNAUTHENTICATED whatever it asks for.
    if (auto err = validateAuthenticationToken(t_->Options().AuthToken, tokenValues)) {
        return new refusedReactor(
            t_, ctx, kind, type, ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, err.Message()),
            false, peer);
    }
    if (auto st = vornrpc::ServiceReady(service); !st.ok()) {
        return new refusedReactor(t_, ctx, kind, type, st, false, peer);
    }
    if (service == vornrpc::ReflectionV1Alpha) return new reflectionReactor(t_, ctx, peer);
    auto svc = t_->Service();
    // Also taken when the method is known but the transport has no service to hand out.
    if (!m || !svc) {
        return new refusedReactor(
            t_, ctx, kind, type,
            ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                           fmt::format("unknown method {} for service {}",
                                       path.substr(path.rfind('/') + 1), service)),
            false, peer);
    }
    if (unary) return new unaryReactor(t_, ctx, m, std::move(svc), peer);
    // Each event stream holds tasks for as long as it is open: their number is bounded.
    streamLimiter::slot slot;
    // Taken last, after every other check has passed, so refused calls, unary calls and reflection
    // use up no place.
    if (auto st = t_->Limiter().Acquire(t_->ConnID(ctx->peer()), &slot); !st.ok()) {
        log().Debugf("Streaming method {} invoked by {} refused: {}", path, peer,
                     st.error_message());
        return new refusedReactor(t_, ctx, kind, type, st, false, peer);
    }
    return new streamReactor(t_, ctx, m, std::move(svc), peer, std::move(slot));
}

// ---- server reflection, v1alpha

namespace {

namespace gpb = google::protobuf;

// Appends a length-delimited field.
void putBytes(std::string& out, int field, std::string_view v) {
    // The streams write back their unused space when destroyed, in reverse order, so out has its
    // exact length only after this function returns.
    gpb::io::StringOutputStream sos(&out);
    gpb::io::CodedOutputStream os(&sos);
    // The tag is the field number shifted by three plus wire type 2: field 4 gives 4 << 3 | 2 =
    // 34.
    os.WriteTag(static_cast<uint32_t>(field << 3 | 2));
    os.WriteVarint32(static_cast<uint32_t>(v.size()));
    os.WriteRaw(v.data(), static_cast<int>(v.size()));
}

void putVarint(std::string& out, int field, uint64_t v) {
    gpb::io::StringOutputStream sos(&out);
    gpb::io::CodedOutputStream os(&sos);
    // Wire type 0 adds nothing to the shifted number, so field 1 gives tag 8.
    os.WriteTag(static_cast<uint32_t>(field << 3));
    os.WriteVarint64(v);
}

std::string errorResponse(int code, std::string_view msg) {
    std::string e;
    putVarint(e, 1, static_cast<uint64_t>(code));
    putBytes(e, 2, msg);
    return e;
}

// The file and every file it imports, each once, dependencies first.
void addFile(const gpb::FileDescriptor* f, std::set<std::string>& seen, std::string& resp) {
    // Marked before the imports are visited. If A imports B and C and both import D, the output is
    // D, B, C, A, with D written once.
    if (!seen.insert(f->name()).second) return;
    for (int i = 0; i < f->dependency_count(); ++i) addFile(f->dependency(i), seen, resp);
    gpb::FileDescriptorProto p;
    f->CopyTo(&p);
    putBytes(resp, 1, p.SerializeAsString());
}

}  // namespace

// Reads and writes the reflection messages field by field, without generated classes for them.
// Each request gets an answer; failures are reported inside it as an error field, not as a call
// status.
std::string reflectionAnswer(std::string_view request) {
    const gpb::DescriptorPool* pool = gpb::DescriptorPool::generated_pool();
    // Make sure the schema's descriptors are linked and registered.
    (void)pb::Transaction::descriptor();
    std::string host;
    int which = 0;
    std::string arg;
    {
        gpb::io::CodedInputStream is(reinterpret_cast<const uint8_t*>(request.data()),
                                     static_cast<int>(request.size()));
        // ReadTag returns 0 at the end of the input or on a bad tag. Malformed input ends the
        // loop, and whatever was read up to then is answered.
        for (uint32_t tag; (tag = is.ReadTag()) != 0;) {
            int field = static_cast<int>(tag >> 3);
            if ((tag & 7) == 2) {
                uint32_t len;
                std::string v;
                if (!is.ReadVarint32(&len) || !is.ReadString(&v, static_cast<int>(len))) break;
                // Field 1 is the host, fields 3 to 7 are the alternative questions. If several are
                // present the last one wins: tag 34 is 4 << 3 | 2, so it selects the symbol
                // lookup.
                if (field == 1)
                    host = std::move(v);
                else if (field >= 3 && field <= 7)
                    which = field, arg = std::move(v);
            } else if (!gpb::internal::WireFormatLite::SkipField(&is, tag)) {
                break;
            }
        }
    }
    std::string out;
    putBytes(out, 1, host);
    // The request is echoed byte for byte, so the client can match the answer to its question.
    putBytes(out, 2, request);
    const gpb::FileDescriptor* file = nullptr;
    switch (which) {
        case 3:
            file = pool->FindFileByName(arg);
            break;
        case 4:
            file = pool->FindFileContainingSymbol(arg);
            break;
        case 6: {
            if (!pool->FindMessageTypeByName(arg)) {
                // The numbers are gRPC status codes: 5 is NOT_FOUND, 3 is INVALID_ARGUMENT.
                putBytes(out, 7, errorResponse(5, "Type not found."));
                return out;
            }
            std::string r;
            // The answer names the type and lists no extension numbers.
            putBytes(r, 1, arg);
            putBytes(out, 5, r);
            return out;
        }
        case 7: {
            std::string r;
            for (std::string_view name : {vornrpc::ServiceFullName, vornrpc::ReflectionV1Alpha}) {
                std::string s;
                putBytes(s, 1, name);
                putBytes(r, 1, s);
            }
            putBytes(out, 6, r);
            return out;
        }
        case 5:
            putBytes(out, 7, errorResponse(5, "Extension not found."));
            return out;
        // Also reached when no question was found, since which is then still 0.
        default:
            putBytes(out, 7, errorResponse(3, "Invalid reflection request."));
            return out;
    }
    if (!file) {
        putBytes(out, 7, errorResponse(5, which == 3 ? "File not found." : "Symbol not found."));
        return out;
    }
    std::set<std::string> seen;
    std::string r;
    // The imports go along with the file, so the client can build the descriptors from one answer.
    addFile(file, seen, r);
    putBytes(out, 4, r);
    return out;
}

}  // namespace internal

base::Error validateAuthenticationToken(std::string_view token,
                                        const std::vector<std::string_view>& values) {
    static const base::Error errInvalid = base::Errorf("invalid authentication token");
    // No configured token switches the check off: callers pass whatever they send.
    if (token.empty()) return {};
    if (values.empty()) return errInvalid;
    // Equal digests of both texts, compared in constant time: neither the length nor
    // the first differing byte of the token shows in the time taken.
    uint8_t a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(token.data()), token.size(), a);
    // Only the first value counts; further ones are ignored.
    SHA256(reinterpret_cast<const uint8_t*>(values.front().data()), values.front().size(), b);
    if (CRYPTO_memcmp(a, b, sizeof a) != 0) return errInvalid;
    return {};
}

bool grpcWebOriginAllowed(const std::vector<std::string>& allowed,
                          const std::optional<std::string_view>& origin) {
    // A request without an Origin header is not subject to the list. With one, an empty list
    // refuses it, and an entry must match the whole text exactly unless it is "*".
    if (!origin) return true;
    for (const auto& a : allowed) {
        if (a == "*" || a == *origin) return true;
    }
    return false;
}

grpcTransportOptions grpcTransportOptionsFromConfig(const config& cfg) {
    grpcTransportOptions o;
    o.Listeners = cfg.grpclisten;
    o.AuthToken = cfg.grpcauthtoken;
    o.WebOrigins = cfg.grpcweborigin;
    o.PrometheusListen = cfg.prometheus;
    o.CertFile = cfg.rpccert;
    o.KeyFile = cfg.rpckey;
    o.AuthTimeout =
        std::chrono::seconds(cfg.rpcauthtimeout ? cfg.rpcauthtimeout : defaultRPCAuthTimeout);
    return o;
}

namespace internal {

base::Result<builtGrpc> buildGrpcServer(const grpcTransportOptions& opts,
                                        vornrpc::GrpcServerConfig cfg,
                                        vornrpc::NetManager* netMgr) {
    if (opts.Listeners.empty()) return builtGrpc{};
    const std::string& addr = opts.Listeners.front();
    cfg.NetMgr = netMgr;
    // Both listeners are bound before anything serves: one the user asked for that
    // cannot start stops the node's start-up.
    auto t = std::make_shared<grpcTransport>(opts);
    if (auto err = t->Init())
        return std::unexpected(base::Errorf("gRPC listener {}: {}", addr, err));
    if (auto err = t->Listen())
        return std::unexpected(base::Errorf("gRPC listener {}: {}", addr, err));
    bool metrics = !opts.PrometheusListen.empty();
    if (metrics) {
        if (auto err = t->ListenMetrics()) {
            return std::unexpected(
                base::Errorf("Prometheus metrics listener {}: {}", opts.PrometheusListen, err));
        }
    }
    cfg.HTTPServer = t;
    auto svc = vornrpc::NewGrpcServer(cfg);
    t->SetService(svc);
    log().Infof("Experimental gRPC server listening on {}", addr);
    t->Serve();
    if (metrics) {
        auto& m = grpcMetrics::Get();
        for (const auto& method : vornrpc::Methods()) {
            m.InitMethod(typeLabel(method.Kind), vornrpc::ServiceFullName, method.Name);
        }
        m.InitMethod("bidi_stream", vornrpc::ReflectionV1Alpha, "ServerReflectionInfo");
        prometheusEnabled.store(true);
        t->ServeMetrics();
    }
    return builtGrpc{svc, t};
}

}  // namespace internal

base::Result<std::shared_ptr<vornrpc::GrpcServer>> newGrpcServer(const grpcTransportOptions& opts,
                                                                 vornrpc::GrpcServerConfig cfg,
                                                                 vornrpc::NetManager* netMgr) {
    auto built = internal::buildGrpcServer(opts, std::move(cfg), netMgr);
    if (!built) return std::unexpected(built.error());
    return built->service;
}

}  // namespace vornd::grpc
