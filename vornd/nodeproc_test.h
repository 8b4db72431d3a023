// The node's program as a child of an end-to-end test: vornd --regtest on loopback
// ports picked at run time, a scratch home and data directory, and the process killed
// when the test ends, whatever happened. Also runs client programs to their end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornd/testing/testutil_test.h"
#include "vornd/testpaths_test.h"

extern char** environ;

namespace vornd::testing {

using namespace std::chrono_literals;

// A loopback port nothing listens on right now.
inline uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether something accepts connections on the loopback port.
inline bool Accepting(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string Tail(const std::string& path, size_t n = 6000) {
    auto s = ReadFile(path);
    return s.size() > n ? s.substr(s.size() - n) : s;
}

// The program's path: as given when it has a slash, else found on PATH ("" if not).
inline std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Starts args[0] with HOME replaced and stdout and stderr into the files; -1 when it
// cannot be started. The child dies with the test process, so a test killed for its
// time leaves nothing running; after the fork it only calls what is safe there.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& home,
                   const std::string& outPath, const std::string& errPath) {
    const std::string program = FindProgram(args[0]);
    if (program.empty()) return -1;
    std::vector<std::string> env{"HOME=" + home};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
}

// The exit status (128 + signal for a killed one) once pid ends within limit, else -1.
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

struct ProgramRun {
    int status = -1;  // -1: it did not end in time and was killed
    std::string out, err;
};

// Runs a program to its end with the home directory; killed after the limit.
inline ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& home,
                             std::chrono::milliseconds limit = 30s) {
    static int seq = 0;
    std::string base = home + "/run" + std::to_string(++seq);
    ProgramRun r;
    pid_t pid = Spawn(args, home, base + ".out", base + ".err");
    if (pid < 0) {
        r.err = "cannot start " + args[0];
        return r;
    }
    r.status = WaitExit(pid, limit);
    if (r.status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    return r;
}

// The program under test; VORND_BIN in the environment overrides the built one.
inline std::string NodeProgram() {
    const char* p = std::getenv("VORND_BIN");
    return p && *p ? p : testing::VorndBin();
}

// One vornd --regtest with JSON-RPC (user "u", password "p") and gRPC on loopback, TLS
// with a certificate pair made in its home.
class NodeProcess {
  public:
    explicit NodeProcess(const std::vector<std::string>& extra = {})
        : rpcPort(FreePort()), grpcPort(otherPort(rpcPort)) {
        std::vector<std::string> args{NodeProgram(),
                                      "--regtest",
                                      "--nolisten",
                                      "--nodnsseed",
                                      "--rpcuser=u",
                                      "--rpcpass=p",
                                      "--rpclisten=127.0.0.1:" + std::to_string(rpcPort),
                                      "--grpclisten=127.0.0.1:" + std::to_string(grpcPort),
                                      "--rpccert=" + Cert(),
                                      "--rpckey=" + home_ / "rpc.key",
                                      "--datadir=" + home_ / "data",
                                      "--logdir=" + home_ / "logs"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = Spawn(args, home_.path(), Log(), Log());
    }
    ~NodeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    const std::string& Home() const { return home_.path(); }
    std::string Cert() const { return home_ / "rpc.cert"; }
    std::string Log() const { return home_ / "out.log"; }
    std::string LogTail() const { return "node output:\n" + Tail(Log()); }

    // Whether the node accepts connections on both ports within the limit; false at
    // once when it has ended.
    bool WaitReady(std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pid_ <= 0 || Exited(0ms)) return false;
            if (Accepting(rpcPort) && Accepting(grpcPort)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Sends the signal to the node; false once it has ended.
    bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

    // Whether it ended within the limit; its status is then in ExitStatus().
    bool Exited(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        int st = WaitExit(pid_, limit);
        if (st < 0) return false;
        status_ = st;
        pid_ = -1;
        return true;
    }
    int ExitStatus() const { return status_; }

    const uint16_t rpcPort, grpcPort;

  private:
    static uint16_t otherPort(uint16_t taken) {
        uint16_t p;
        while ((p = FreePort()) == taken) {
        }
        return p;
    }

    TempDir home_;
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace vornd::testing
