// The gRPC and metrics listeners of the node's program: one the user asked for that
// cannot start stops the start-up, and gRPC keeps TLS when JSON-RPC goes without.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vornd/nodeproc_test.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"

namespace vornd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A loopback port held in the listening state for the socket's life.
class heldPort {
  public:
    // The port stays 0 in the zeroed address, so bind lets the kernel pick a free one and
    // getsockname, which has to come after it, reads back the choice.
    heldPort() {
        // SOCK_CLOEXEC keeps a program started by the test from inheriting the socket, so the
        // port's hold ends with this object.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~heldPort() { ::close(fd_); }
    uint16_t port = 0;

  private:
    int fd_ = -1;
};

// The certificate, key, data and logs all lie under home, so a test decides what the node finds at
// start-up by what it puts there first. Only the gRPC port is the caller's choice; the JSON-RPC
// port is a new free one on each call.
std::vector<std::string> nodeArgs(const TempDir& home, uint16_t grpcPort,
                                  const std::vector<std::string>& extra) {
    std::vector<std::string> args{testing::NodeProgram(),
                                  "--regtest",
                                  "--nolisten",
                                  "--nodnsseed",
                                  "--rpcuser=u",
                                  "--rpcpass=p",
                                  "--rpclisten=127.0.0.1:" + std::to_string(testing::FreePort()),
                                  "--grpclisten=127.0.0.1:" + std::to_string(grpcPort),
                                  "--rpccert=" + home / "rpc.cert",
                                  "--rpckey=" + home / "rpc.key",
                                  "--datadir=" + home / "data",
                                  "--logdir=" + home / "logs"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(GrpcNode, ListenerThatCannotStartStopsStartup) {
    heldPort taken;
    const std::string busy = fmt::format("127.0.0.1:{}", taken.port);
    // The cases that are not about the gRPC port use a free one, so that it is not what stops the
    // node.
    const uint16_t grpcFree = testing::FreePort();
    struct {
        const char* name;
        uint16_t grpcPort;
        std::vector<std::string> extra;
        bool keyOnly;     // only rpc.key exists beforehand
        std::string err;  // what the error says; {home} stands for the home directory
    } cases[] = {
        {"gRPC port taken",
         taken.port,
         {},
         false,
         fmt::format("gRPC listener {}: bind: Address already in use", busy)},
        {"metrics port taken",
         grpcFree,
         {"--prometheus=" + busy},
         false,
         fmt::format("Prometheus metrics listener {}: bind: Address already in use", busy)},
        {"certificate missing, notls",
         grpcFree,
         {"--notls"},
         true,
         fmt::format("gRPC listener 127.0.0.1:{}: open {{home}}/rpc.cert", grpcFree)},
    };
    for (const auto& c : cases) {
        TempDir home;
        // The key has to be there before the node starts: a lone key leads to the error about
        // opening rpc.cert, while with neither file the pair is made, as the next test checks.
        if (c.keyOnly) std::ofstream(home / "rpc.key") << "not a key\n";
        const std::string log = home / "out.log";
        pid_t pid = testing::Spawn(nodeArgs(home, c.grpcPort, c.extra), home.path(), log, log);
        ASSERT_GT(pid, 0);
        int status = testing::WaitExit(pid, 60s);
        // A negative status means the node was still running after 60 seconds. It is killed and
        // reaped so that it does not outlive the case, and the check for status 1 then fails with
        // the log.
        if (status < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        const std::string out = testing::ReadFile(log);
        EXPECT_EQ(status, 1) << c.name << "\n" << out;
        std::string want = c.err;
        // The home path is known only inside the loop. In the table fmt turns {{home}} into
        // {home}, whose 6 characters are replaced here, so "open {home}/rpc.cert" ends up naming
        // this case's directory.
        if (auto at = want.find("{home}"); at != std::string::npos)
            want.replace(at, 6, home.path());
        EXPECT_NE(out.find(want), std::string::npos) << c.name << ": no \"" << want << "\"\n"
                                                     << out;
        // This matters most for the metrics case: the gRPC port is free there, yet gRPC must not
        // announce itself when another listener fails.
        EXPECT_EQ(out.find("Experimental gRPC server listening"), std::string::npos) << c.name;
    }
}

// With notls and no certificate pair, the pair is made for gRPC, which serves over TLS
// with it.
TEST(GrpcNode, NoTLSStillServesGrpcOverTLS) {
    TempDir home;
    const uint16_t grpcPort = testing::FreePort();
    const std::string log = home / "out.log";
    pid_t pid = testing::Spawn(nodeArgs(home, grpcPort, {"--notls"}), home.path(), log, log);
    ASSERT_GT(pid, 0);
    // A failed ASSERT returns from the test at once, and this destructor still ends the node. It
    // comes after the pid check because kill treats 0 and negative values as groups of processes,
    // and after home so that it runs before home is destroyed.
    struct killer {
        pid_t pid;
        ~killer() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } k{pid};
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!testing::Accepting(grpcPort) && std::chrono::steady_clock::now() < end) {
        // A wait of 0ms only polls: -1 means the node is still running. A node that exits early
        // fails the test here with its log instead of using up the 60 seconds.
        ASSERT_EQ(testing::WaitExit(pid, 0ms), -1) << testing::ReadFile(log);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(testing::Accepting(grpcPort)) << testing::ReadFile(log);
    ASSERT_TRUE(std::filesystem::exists(home / "rpc.key"));
    ::grpc::SslCredentialsOptions o;
    // The node's own certificate is the only root the client accepts, so a call succeeds only over
    // TLS with that pair.
    o.pem_root_certs = testing::ReadFile(home / "rpc.cert");
    auto stub = pb::vornrpc::NewStub(
        ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpcPort), ::grpc::SslCredentials(o)));
    // The service starts a moment after the listener: not ready (9) until then.
    ::grpc::Status st;
    // Only FAILED_PRECONDITION is retried, for about 10 seconds of sleeps (500 times 20ms);
    // another error ends the loop at once and shows up in the check below.
    for (int i = 0; i < 500; ++i) {
        ::grpc::ClientContext ctx;
        // The deadline is a point in time and a ClientContext serves one call only, so both are
        // made anew for each try.
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        pb::GetBlockchainInfoResponse r;
        st = stub->GetBlockchainInfo(&ctx, {}, &r);
        if (st.error_code() != ::grpc::StatusCode::FAILED_PRECONDITION) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << "\n"
                         << testing::ReadFile(log);
}

}  // namespace
}  // namespace vornd
