/*
 * Turns address texts into sockets and moves bytes over them under deadlines. Dial and Listen
 * check the network name, split and resolve the address and open a non-blocking descriptor, which
 * a Conn or Listener then owns. A read, write or accept tries the system call first and waits in
 * pollUntil when it would block. Running calls are counted under the object's mutex, and after a
 * close the descriptor is released by the last of them, so its number cannot be reused under a
 * call in progress.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace base {

const Error ErrTimeout = New("i/o timeout");
const Error ErrNetClosed = New("use of closed network connection");

namespace {

// Deadlines are kept as nanoseconds since the clock's epoch, so that one fits an atomic integer; 0
// is reserved for no deadline.
int64_t toNanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The system's text for an errno, starting in lower case as the other error texts do.
std::string errnoText(int err) {
    char buf[128];
    const char* s = strerror_r(err, buf, sizeof buf);
    std::string out = s;
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
        !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

Error sysError(const char* call, int err) { return Errorf("{}: {}", call, errnoText(err)); }

struct sockAddr {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

// A family other than IPv4 or IPv6 leaves IP empty, which resolveHost uses to skip such entries.
TCPAddr fromSockaddr(const sockaddr* sa) {
    TCPAddr a;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        a.IP.assign(p, p + 4);
        a.Port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        a.IP.assign(p, p + 16);
        a.Port = ntohs(in6->sin6_port);
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE];
            a.Zone = if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                              : std::to_string(in6->sin6_scope_id);
        }
    }
    return a;
}

bool isMapped(ByteSpan ip) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return ip.size() == 16 && std::memcmp(ip.data(), prefix, 12) == 0;
}

// A socket address for one IP; IPv4 goes into an AF_INET6 socket address in its
// mapped form when `family` asks for IPv6.
sockAddr toSockaddr(ByteSpan ip, uint16_t port, uint32_t scope, int family) {
    // The storage starts zeroed, so an empty ip leaves the wildcard address of the chosen family;
    // Listen relies on this when no host is given.
    sockAddr s;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&s.ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        if (ip.size() == 4) std::memcpy(&in->sin_addr, ip.data(), 4);
        if (ip.size() == 16) std::memcpy(&in->sin_addr, ip.data() + 12, 4);
        s.len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_scope_id = scope;
        auto* p = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
        if (ip.size() == 16) std::memcpy(p, ip.data(), 16);
        if (ip.size() == 4) {
            p[10] = p[11] = 0xff;
            std::memcpy(p + 12, ip.data(), 4);
        }
        s.len = sizeof(sockaddr_in6);
    }
    return s;
}

enum class Family { Any, V4, V6 };

Result<Family> parseNetwork(std::string_view network, const char* op, std::string_view address) {
    if (network == "tcp") return Family::Any;
    if (network == "tcp4") return Family::V4;
    if (network == "tcp6") return Family::V6;
    return Fail(MakeError<OpError>(op, std::string(network), std::string(address),
                                   Errorf("unknown network {}", network)));
}

struct resolved {
    Bytes ip;
    uint32_t scope = 0;
};

// The IPs a host stands for, in the resolver's order, filtered by family.
Result<std::vector<resolved>> resolveHost(const std::string& host, Family fam) {
    std::vector<resolved> out;
    std::string h = host;
    uint32_t scope = 0;
    if (auto pct = h.find('%'); pct != std::string::npos) {
        std::string zone = h.substr(pct + 1);
        h.resize(pct);
        // A zone is tried as an interface name, then as a number filling the whole text: "%3"
        // gives scope 3 if no interface has that name, while "%3x" and a bare "%" fail.
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) {
            uint32_t n = 0;
            auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
            if (ec != std::errc() || p != zone.data() + zone.size())
                return Fail(Errorf("unknown zone {}", zone));
            scope = n;
        }
    }
    // A literal never reaches the resolver. A mapped address counts as IPv4, so "tcp6" refuses it
    // and "tcp4" takes it, though it stays 16 bytes long.
    if (auto ip = ParseIP(h)) {
        bool v4 = ip->size() == 4 || isMapped(*ip);
        if ((fam == Family::V4 && !v4) || (fam == Family::V6 && v4))
            return Fail(Errorf("no suitable address for {}", host));
        out.push_back({std::move(*ip), scope});
        return out;
    }
    addrinfo hints{};
    hints.ai_family = fam == Family::V4 ? AF_INET : fam == Family::V6 ? AF_INET6 : AF_UNSPEC;
    // Naming the socket type keeps the resolver from listing the same IP once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
        return Fail(Errorf("lookup {}: {}", h, gai_strerror(rc)));
    }
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        TCPAddr a = fromSockaddr(ai->ai_addr);
        if (a.IP.empty()) continue;
        auto* in6 =
            ai->ai_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(ai->ai_addr) : nullptr;
        out.push_back({std::move(a.IP), in6 ? in6->sin6_scope_id : 0});
    }
    freeaddrinfo(res);
    if (out.empty()) return Fail(Errorf("no suitable address for {}", host));
    return out;
}

// Turns off Nagle's algorithm, so small writes leave without waiting for earlier ones to be
// acknowledged. The result is ignored, as the connection works without the option.
void setNoDelay(int fd) {
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TCPAddr localOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

TCPAddr peerOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Waits for events on fd until the deadline (0: none). 0 when ready, else an errno;
// ETIMEDOUT when the deadline passed.
int pollUntil(int fd, short events, int64_t deadline) {
    for (;;) {
        timespec ts{};
        timespec* tsp = nullptr;
        if (deadline != 0) {
            // The time left is worked out anew on each pass, so an interrupting signal does not
            // lengthen the wait. With 1,500,000,000 ns left, ts holds 1 s and 500,000,000 ns.
            int64_t left = deadline - toNanos(Clock::now());
            // A poll that ran out returns 0 and loops back to this test, which reports the
            // time-out; a deadline already past fails without polling.
            if (left <= 0) return ETIMEDOUT;
            ts.tv_sec = left / 1'000'000'000;
            ts.tv_nsec = left % 1'000'000'000;
            tsp = &ts;
        }
        pollfd pfd{fd, events, 0};
        int rc = ppoll(&pfd, 1, tsp, nullptr);
        // Ready includes an error or hang-up on fd: revents is not examined, so the caller's next
        // system call finds out what happened.
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return errno;
    }
}

// One connect attempt to sa; the descriptor on success.
Result<int> connectOne(const sockAddr& sa, int64_t deadline) {
    int fd = socket(sa.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(sysError("socket", errno));
    // Callers build the error from errno as the argument, before this closes fd, since close may
    // overwrite errno.
    auto fail = [&](Error e) {
        ::close(fd);
        return Fail(std::move(e));
    };
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) != 0) {
        // An interrupted connect goes on in the background just as one in progress does, so both
        // are waited for and connect is not called again.
        if (errno != EINPROGRESS && errno != EINTR) return fail(sysError("connect", errno));
        if (int e = pollUntil(fd, POLLOUT, deadline)) {
            return fail(e == ETIMEDOUT ? ErrTimeout : sysError("poll", e));
        }
        // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for a connection,
        // else the errno of the failure.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) return fail(sysError("connect", soerr));
    }
    setNoDelay(fd);
    return fd;
}

}  // namespace

OpError::OpError(std::string op, std::string net, std::string addr, Error err, int sysErrno)
    : Op(std::move(op)),
      Net(std::move(net)),
      Addr(std::move(addr)),
      Err(std::move(err)),
      Errno(sysErrno) {}

std::string OpError::Message() const {
    std::string s = Op;
    if (!Net.empty()) s += " " + Net;
    if (!Addr.empty()) s += " " + Addr;
    return s + ": " + Err.Message();
}

bool OpError::Timeout() const { return Err == ErrTimeout; }

bool OpError::Temporary() const {
    if (Timeout()) return true;
    // Errno is 0 unless a system error was passed in, so ErrNetClosed, for one, falls to the
    // default and does not count as temporary.
    switch (Errno) {
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

std::string TCPAddr::String() const {
    std::string host = IP.empty() ? std::string() : IPString(IP);
    if (!Zone.empty()) host += "%" + Zone;
    return JoinHostPort(host, Port);
}

std::string ProxiedAddr::String() const { return JoinHostPort(Host, Port); }

// Conn

Conn::Conn(int fd, TCPAddr local, TCPAddr remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

// Testing shut_ and counting up under one lock means that Close either sees this call in active_
// or has already turned it away. Each true result needs exactly one leave.
bool Conn::enter() {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    active_++;
    return true;
}

// The last call out closes the descriptor when Close found it busy. Shutdown alone leaves closing_
// false, so the descriptor then stays allocated.
void Conn::leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0 && closing_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Conn::Shutdown() {
    std::lock_guard lk(mu_);
    if (shut_) return;
    shut_ = true;
    // Mirrors shut_ for readers that hold no lock. It is set before the system call below, so that
    // a read or write woken by that call finds it and reports ErrNetClosed.
    shutFlag_.store(true, std::memory_order_release);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
    // Shutdown locks mu_ itself, so it has to run before the lock here. It also makes enter
    // refuse, so active_ can only fall from now on.
    Shutdown();
    std::lock_guard lk(mu_);
    closing_ = true;
    if (active_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string Conn::RemoteString() const { return proxied_ ? proxied_->String() : remote_.String(); }

Error Conn::opError(const char* op, Error cause, int err) const {
    return MakeError<OpError>(op, "tcp", local_.String() + "->" + RemoteString(), std::move(cause),
                              err);
}

// Must run between enter and leave, which keep fd_ valid while it is read here without the lock.
Error Conn::wait(short events, const std::atomic<int64_t>& deadline, const char* op) {
    int e = pollUntil(fd_, events, deadline.load(std::memory_order_relaxed));
    // Checked before the poll's result: a shutdown also makes the socket ready, and it outranks a
    // time-out that came at the same moment.
    if (shutFlag_.load(std::memory_order_acquire)) return opError(op, ErrNetClosed);
    if (e == ETIMEDOUT) return opError(op, ErrTimeout);
    if (e != 0) return opError(op, sysError("poll", e), e);
    return {};
}

Result<size_t> Conn::Read(std::span<uint8_t> p) {
    if (!enter()) return Fail(opError("read", ErrNetClosed));
    // Runs leave on each return below; a missed one would keep active_ above 0, and Close would
    // not release the descriptor.
    struct guard {
        Conn* c;
        ~guard() { c->leave(); }
    } g{this};
    // recv would return 0 for an empty buffer, which the code below takes for the end of the
    // stream.
    if (p.empty()) return size_t{0};
    for (;;) {
        int64_t dl = readDeadline_.load(std::memory_order_relaxed);
        // Tested before recv, so an expired deadline fails the call even when data is waiting.
        if (dl != 0 && toNanos(Clock::now()) >= dl) return Fail(opError("read", ErrTimeout));
        ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
        // Comes before n is looked at, because after a local shutdown recv can return 0 just as
        // when the remote closes.
        if (shutFlag_.load(std::memory_order_acquire)) return Fail(opError("read", ErrNetClosed));
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) return Fail(ErrEOF);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int e = errno;
            return Fail(opError("read", sysError("read", e), e));
        }
        if (auto err = wait(POLLIN, readDeadline_, "read")) return Fail(err);
    }
}

Error Conn::Write(ByteSpan p) {
    if (!enter()) return opError("write", ErrNetClosed);
    struct guard {
        Conn* c;
        ~guard() { c->leave(); }
    } g{this};
    size_t done = 0;
    // send may take part of the data: if it takes 6 of 10 bytes, done is 6 and the next pass
    // offers the remaining 4. An empty p succeeds without a send.
    while (done < p.size()) {
        int64_t dl = writeDeadline_.load(std::memory_order_relaxed);
        if (dl != 0 && toNanos(Clock::now()) >= dl) return opError("write", ErrTimeout);
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
        if (shutFlag_.load(std::memory_order_acquire)) return opError("write", ErrNetClosed);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            int e = errno;
            return opError("write", sysError("write", e), e);
        }
        if (auto err = wait(POLLOUT, writeDeadline_, "write")) return err;
    }
    return {};
}

void Conn::SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
}
void Conn::SetReadDeadline(TimePoint t) {
    // Relaxed order is enough, as no other data is published through the deadline.
    readDeadline_.store(t == TimePoint{} ? 0 : toNanos(t), std::memory_order_relaxed);
}
void Conn::SetWriteDeadline(TimePoint t) {
    writeDeadline_.store(t == TimePoint{} ? 0 : toNanos(t), std::memory_order_relaxed);
}

Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration timeout) {
    auto fam = parseNetwork(network, "dial", address);
    if (!fam) return Fail(fam.error());
    auto opErr = [&](Error cause, int err = 0) {
        return Fail(MakeError<OpError>("dial", std::string(network), std::string(address),
                                       std::move(cause), err));
    };
    auto hp = SplitHostPort(address);
    if (!hp) return opErr(hp.error());
    auto port = ParsePort(hp->second);
    if (!port) return opErr(port.error());
    // Fixed once, before the lookup, so the resolver's time comes off what is left for connecting
    // and all addresses share one deadline.
    int64_t deadline = timeout > Duration::zero() ? toNanos(internal::DeadlineIn(timeout)) : 0;
    std::string host = hp->first.empty() ? std::string("localhost") : hp->first;
    auto ips = resolveHost(host, *fam);
    if (!ips) return opErr(ips.error());
    Error last;
    for (const auto& r : *ips) {
        bool v4 = r.ip.size() == 4 || isMapped(r.ip);
        sockAddr sa = toSockaddr(r.ip, *port, r.scope, v4 ? AF_INET : AF_INET6);
        auto fd = connectOne(sa, deadline);
        if (fd) {
            return ConnPtr(new Conn(*fd, localOf(*fd), peerOf(*fd)));
        }
        last = fd.error();
        // The deadline is spent for the remaining addresses too. Other failures move on to the
        // next address; resolveHost never succeeds with an empty list, so last is set after the
        // loop.
        if (last == ErrTimeout) break;
    }
    return opErr(last);
}

// Listener

Listener::Listener(int fd, std::string net, TCPAddr addr)
    : fd_(fd), net_(std::move(net)), addr_(std::move(addr)) {}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

void Listener::Close() {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    // A listening socket that is shut down wakes its blocked accept calls.
    ::shutdown(fd_, SHUT_RDWR);
    if (active_ == 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<ConnPtr> Listener::Accept() {
    auto fail = [&](Error cause, int err = 0) {
        return Fail(MakeError<OpError>("accept", net_, addr_.String(), std::move(cause), err));
    };
    {
        // Counted under the lock that Close takes, so fd_ stays valid for the unlocked uses in the
        // loop below.
        std::lock_guard lk(mu_);
        if (closing_) return fail(ErrNetClosed);
        active_++;
    }
    // No guard object does this: every return after the count above has to call it once.
    auto leave = [&] {
        std::lock_guard lk(mu_);
        if (--active_ == 0 && closing_ && fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    };
    auto closed = [&] {
        std::lock_guard lk(mu_);
        return closing_;
    };
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Close may have run during accept4 or the wait before it. A connection accepted in that
        // moment is closed instead of being handed out.
        if (closed()) {
            if (fd >= 0) ::close(fd);
            leave();
            return fail(ErrNetClosed);
        }
        if (fd >= 0) {
            setNoDelay(fd);
            leave();
            return ConnPtr(
                new Conn(fd, localOf(fd), fromSockaddr(reinterpret_cast<sockaddr*>(&ss))));
        }
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            // No deadline: the wait ends with a connection or with the shutdown in Close, after
            // which the next pass finds the listener closed.
            if (int pe = pollUntil(fd_, POLLIN, 0)) {
                leave();
                return fail(sysError("poll", pe), pe);
            }
            continue;
        }
        leave();
        return fail(sysError("accept", e), e);
    }
}

Result<ListenerPtr> Listen(std::string_view network, std::string_view address) {
    auto fam = parseNetwork(network, "listen", address);
    if (!fam) return Fail(fam.error());
    auto opErr = [&](Error cause, int err = 0) {
        return Fail(MakeError<OpError>("listen", std::string(network), std::string(address),
                                       std::move(cause), err));
    };
    auto hp = SplitHostPort(address);
    if (!hp) return opErr(hp.error());
    auto port = ParsePort(hp->second);
    if (!port) return opErr(port.error());

    int family;
    bool v6only = false;
    Bytes ip;
    uint32_t scope = 0;
    if (hp->first.empty()) {
        // With no host, "tcp" opens one IPv6 socket that also takes IPv4 connections, whose peers
        // appear as mapped addresses; "tcp6" sets v6only to shut those out.
        family = *fam == Family::V4 ? AF_INET : AF_INET6;
        v6only = *fam == Family::V6;
    } else {
        auto ips = resolveHost(hp->first, *fam);
        if (!ips) return opErr(ips.error());
        ip = (*ips)[0].ip;
        scope = (*ips)[0].scope;
        bool v4 = ip.size() == 4 || isMapped(ip);
        family = v4 ? AF_INET : AF_INET6;
        v6only = !v4;
    }
    auto open = [&](int fam2) -> Result<int> {
        int fd = socket(fam2, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(sysError("socket", errno));
        // Set before bind, this lets a restarted program take the port again while old connections
        // on it are still in TIME_WAIT.
        int one = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fam2 == AF_INET6) {
            // Set either way, and before bind, since the default is a system setting.
            int v = v6only ? 1 : 0;
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v);
        }
        sockAddr sa = toSockaddr(ip, *port, scope, fam2);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
            int e = errno;
            ::close(fd);
            return Fail(MakeError<OpError>("listen", std::string(network), std::string(address),
                                           sysError("bind", e), e));
        }
        if (::listen(fd, SOMAXCONN) != 0) {
            int e = errno;
            ::close(fd);
            return Fail(MakeError<OpError>("listen", std::string(network), std::string(address),
                                           sysError("listen", e), e));
        }
        return fd;
    };
    auto fd = open(family);
    // A host without IPv6 still listens on IPv4 for "tcp" with no host.
    if (!fd && hp->first.empty() && *fam == Family::Any) fd = open(AF_INET);
    if (!fd) return Fail(fd.error());
    // localOf runs after the bind, so a request for port 0 records the port the system picked.
    return ListenerPtr(new Listener(*fd, std::string(network), localOf(*fd)));
}

// Address texts

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
    auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hp, why)); };
    // The last colon marks the port. In "[a:b]:80" it is at 5, right after the bracket at 4,
    // giving "a:b" and "80"; "a:b:80" fails, as its host part still holds a colon.
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host;
    size_t afterOpen = 0, afterClose = 0;
    if (hp[0] == '[') {
        size_t end = hp.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == hp.size()) return fail("missing port in address");
        // The last colon has to follow the bracket directly. "[a]:1:2" has another colon there,
        // hence too many; "[a:b]80" has none there, hence no port.
        if (end + 1 != colon) {
            return fail(hp[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
        }
        host = hp.substr(1, end - 1);
        afterOpen = 1;
        afterClose = end + 1;
    } else {
        host = hp.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    }
    if (hp.find('[', afterOpen) != std::string_view::npos) return fail("unexpected '[' in address");
    if (hp.find(']', afterClose) != std::string_view::npos)
        return fail("unexpected ']' in address");
    return std::pair<std::string, std::string>(std::string(host),
                                               std::string(hp.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
    return JoinHostPort(host, std::to_string(port));
}

Result<uint16_t> ParsePort(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number has to fill the text and fit: "80x" stops early, "70000" exceeds 65535, and
    // from_chars reports a value beyond 32 bits. The emptiness test comes first so that s[0]
    // exists. Leading zeros pass: "0080" is 80.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535 || s[0] == '+')
        return Fail(Errorf("invalid port \"{}\"", s));
    return static_cast<uint16_t>(v);
}

std::optional<Bytes> ParseIP(std::string_view s) {
    // INET6_ADDRSTRLEN counts the terminating zero, so a text of that length is already too long.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    std::string z(s);
    uint8_t buf[16];
    if (z.find(':') == std::string::npos) {
        if (inet_pton(AF_INET, z.c_str(), buf) == 1) return Bytes(buf, buf + 4);
        return std::nullopt;
    }
    if (inet_pton(AF_INET6, z.c_str(), buf) == 1) return Bytes(buf, buf + 16);
    return std::nullopt;
}

std::string IPString(ByteSpan ip) {
    if (ip.empty()) return "<nil>";
    char buf[INET6_ADDRSTRLEN];
    // Both lengths of an IPv4 address print alike, so the text of a mapped one parses back to 4
    // bytes, not 16.
    if (ip.size() == 4 || isMapped(ip)) {
        const uint8_t* p = ip.size() == 4 ? ip.data() : ip.data() + 12;
        return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
    }
    if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
    return "?" + HexEncode(ip);
}

}  // namespace base
