// TCP over the platform's sockets: dialling with a time-out, listening, read and
// write deadlines, and a shutdown that wakes a blocked call from another task.
// IPv4 and IPv6; host names are resolved by the system resolver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "base/timer.h"

namespace base {

// A deadline passed ("i/o timeout").
extern const Error ErrTimeout;
// The connection or listener was shut down or closed ("use of closed network
// connection").
extern const Error ErrNetClosed;

// A failed network operation. Op is "dial", "listen", "accept", "read" or "write";
// Net the network name; Addr the address text involved (may be empty); Err the
// cause (ErrTimeout, ErrNetClosed or the system's error). Prints as
// "<op> <net> <addr>: <cause>".
class OpError final : public ErrorObject {
  public:
    OpError(std::string op, std::string net, std::string addr, Error err, int sysErrno = 0);
    std::string Message() const override;
    Error Unwrap() const override { return Err; }

    // The deadline passed.
    bool Timeout() const;
    // Trying again may succeed: a time-out, an interrupted call, a momentary lack of
    // descriptors, memory or buffers, or a connection aborted before accept.
    bool Temporary() const;

    std::string Op;
    std::string Net;
    std::string Addr;
    Error Err;
    int Errno;  // 0 unless the cause is a system error
};

// One end of a TCP connection. IP is 4 bytes for IPv4 and 16 for IPv6 (an
// IPv4-mapped IPv6 address stays 16 bytes); empty means unspecified.
struct TCPAddr {
    Bytes IP;
    uint16_t Port = 0;
    std::string Zone;  // IPv6 scope, such as "eth0"; usually empty

    // "192.0.2.1:8333", "[2001:db8::1]:8333", "[fe80::1%eth0]:8333".
    std::string String() const;
};

// Where a connection made through a SOCKS5 proxy leads: the host as it was asked of
// the proxy (a name or an IP text) and the port.
struct ProxiedAddr {
    std::string Host;
    uint16_t Port = 0;

    // JoinHostPort(Host, Port).
    std::string String() const;
};

// An open TCP connection; shared by pointer (ConnPtr).
//
// One task may read while another writes. Shutdown and Close may be called from any
// task at any time; they make blocked and later reads and writes fail with
// ErrNetClosed. The descriptor is released by Close (or the destructor) once no read
// or write is running any more, so a late call never touches a reused descriptor.
class Conn final : public Reader, public Writer {
  public:
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads what is available, up to p.size() bytes, waiting until something is.
    // ErrEOF when the remote closed its side; otherwise an OpError (read) whose cause
    // is ErrTimeout once the read deadline passed, ErrNetClosed after Shutdown.
    Result<size_t> Read(std::span<uint8_t> p) override;

    // Writes all of p, or fails with an OpError (write) as Read does. After a
    // failure an unknown part of p may have been sent.
    Error Write(ByteSpan p) override;

    // Deadlines are points on base::Clock; TimePoint{} means none. A read or write
    // that is still waiting when its deadline passes fails with ErrTimeout, and so
    // do later ones until the deadline is moved. A new deadline counts from the next
    // wait: set it before the call it is meant for.
    void SetDeadline(TimePoint t);
    void SetReadDeadline(TimePoint t);
    void SetWriteDeadline(TimePoint t);

    // Ends both directions (the remote reads the end of the stream) and wakes every
    // blocked read and write; the descriptor stays allocated until Close. Any number
    // of calls.
    void Shutdown();

    // Shutdown, then releases the descriptor as soon as no read or write is running.
    // Any number of calls.
    void Close();

    const TCPAddr& LocalAddr() const { return local_; }
    const TCPAddr& RemoteAddr() const { return remote_; }

    // The proxied destination, set once by the SOCKS5 client after its handshake
    // and before the connection is shared with other tasks.
    void SetProxied(ProxiedAddr a) { proxied_ = std::move(a); }
    const std::optional<ProxiedAddr>& Proxied() const { return proxied_; }

    // The remote end as text: the proxied destination when set, else RemoteAddr.
    std::string RemoteString() const;

  private:
    friend class Listener;
    friend Result<std::shared_ptr<Conn>> Dial(std::string_view, std::string_view, Duration);
    Conn(int fd, TCPAddr local, TCPAddr remote);

    // Holds the descriptor for one read or write; false once closing.
    bool enter();
    void leave();
    Error opError(const char* op, Error cause, int err = 0) const;
    // Waits until fd is ready for `events` or the deadline passes.
    Error wait(short events, const std::atomic<int64_t>& deadline, const char* op);

    std::mutex mu_;
    int fd_;
    int active_ = 0;
    bool shut_ = false;
    bool closing_ = false;
    std::atomic<bool> shutFlag_{false};
    std::atomic<int64_t> readDeadline_{0};
    std::atomic<int64_t> writeDeadline_{0};
    TCPAddr local_;
    TCPAddr remote_;
    std::optional<ProxiedAddr> proxied_;
};

using ConnPtr = std::shared_ptr<Conn>;

// Opens a connection. network is "tcp", "tcp4" or "tcp6"; address is "host:port"
// with an IP or a name as host (IPv6 in brackets). Each resolved address is tried in
// turn until one connects, all within `timeout` (none when not positive). Fails with
// an OpError (dial), whose cause is ErrTimeout when the time ran out.
Result<ConnPtr> Dial(std::string_view network, std::string_view address, Duration timeout);

// A socket accepting connections; shared by pointer (ListenerPtr). Accept and Close
// may run concurrently from any tasks.
class Listener {
  public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits for the next connection. After Close, fails with an OpError (accept)
    // whose cause is ErrNetClosed; other failures may be Temporary().
    Result<ConnPtr> Accept();

    // Stops listening and wakes blocked Accept calls; the port is free once they
    // have returned. Any number of calls.
    void Close();

    // The bound address (with the real port when ":0" was asked for).
    const TCPAddr& Addr() const { return addr_; }
    // The network name it was opened with.
    const std::string& Network() const { return net_; }

  private:
    friend Result<std::shared_ptr<Listener>> Listen(std::string_view, std::string_view);
    Listener(int fd, std::string net, TCPAddr addr);

    std::mutex mu_;
    int fd_;
    int active_ = 0;
    bool closing_ = false;
    std::string net_;
    TCPAddr addr_;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Opens a listener. network is "tcp", "tcp4" or "tcp6"; address is "host:port",
// where an empty host listens on every interface: of both families for "tcp", of
// IPv4 only for "tcp4", of IPv6 only for "tcp6". Port 0 picks a free port. Fails
// with an OpError (listen).
Result<ListenerPtr> Listen(std::string_view network, std::string_view address);

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port texts;
// the brackets are removed. Fails with "address %s: missing port in address" and
// the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// A decimal port of at most 16 bits; fails with "invalid port %q" otherwise.
Result<uint16_t> ParsePort(std::string_view s);

// The IP of a literal text: 4 bytes for dotted IPv4, 16 for IPv6 (a "%zone" suffix
// is not accepted here); empty when the text is no IP address.
std::optional<Bytes> ParseIP(std::string_view s);

// The text form of a 4- or 16-byte IP: dotted for IPv4 and IPv4-mapped IPv6, the
// shortest IPv6 form otherwise; "<nil>" for an empty one and "?" followed by hex for
// any other length.
std::string IPString(ByteSpan ip);

}  // namespace base
