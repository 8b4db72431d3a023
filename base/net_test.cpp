/*
 * Exercises address parsing and formatting, then real TCP sockets over loopback, checking returned
 * values, error text and error identity. The table-driven tests touch no socket; the rest get live
 * connections from pair() or build their own listener. Those that block a call in a second thread
 * sleep briefly, shut down or close from the main thread, then join before looking at the error
 * the thread stored. ASSERT guards come before a result is dereferenced, so a failure ends the
 * test instead of reading an empty result.
 */
#include "base/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Net, SplitHostPort) {
    struct {
        std::string_view in;
        // An empty err marks a row that must parse; in the failing rows host and port are not
        // looked at.
        std::string host, port, err;
    } cases[] = {
        {"127.0.0.1:8333", "127.0.0.1", "8333", ""},
        {"[::1]:18444", "::1", "18444", ""},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
        {":8333", "", "8333", ""},
        {"example.org:", "example.org", "", ""},
        {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
        {"::1:8333", "", "", "address ::1:8333: too many colons in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
        {"[::1", "", "", "address [::1: missing ']' in address"},
        {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
        {"[a]:[1", "", "", "address [a]:[1: unexpected '[' in address"},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        if (c.err.empty()) {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
            EXPECT_EQ(r->first, c.host) << c.in;
            EXPECT_EQ(r->second, c.port) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().Message(), c.err);
        }
    }
    // The host contains colons, so it gets brackets that let SplitHostPort find the port again; a
    // plain IPv4 host stays bare. The port may be a number or a string.
    EXPECT_EQ(JoinHostPort("::1", uint16_t{8333}), "[::1]:8333");
    EXPECT_EQ(JoinHostPort("10.0.0.1", "1"), "10.0.0.1:1");
}

TEST(Net, PortsAndIPs) {
    EXPECT_EQ(ParsePort("0").value(), 0);
    EXPECT_EQ(ParsePort("65535").value(), 65535);
    // 65536 is one past the uint16_t range. The others show that signs, blanks and trailing
    // letters are refused rather than skipped.
    for (std::string_view bad : {"65536", "", "-1", "+1", "8a", " 1"}) {
        ASSERT_FALSE(ParsePort(bad)) << bad;
        EXPECT_EQ(ParsePort(bad).error().Message(), fmt::format("invalid port \"{}\"", bad));
    }

    struct {
        std::string_view in;
        size_t len;  // 0: not an IP
        std::string text;
    } ips[] = {
        {"192.0.2.1", 4, "192.0.2.1"},
        {"::1", 16, "::1"},
        {"2001:db8::8", 16, "2001:db8::8"},
        {"::ffff:10.1.2.3", 16, "10.1.2.3"},
        {"localhost", 0, ""},
        {"1.2.3", 0, ""},
        {"fe80::1%eth0", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : ips) {
        auto ip = ParseIP(c.in);
        if (c.len == 0) {
            EXPECT_FALSE(ip) << c.in;
            continue;
        }
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(ip->size(), c.len) << c.in;
        EXPECT_EQ(IPString(*ip), c.text);
    }
    // An empty IP prints as <nil> by itself, but inside a TCPAddr it becomes an empty host, giving
    // ":8333". A zone goes inside the brackets, after a percent sign.
    EXPECT_EQ(IPString({}), "<nil>");
    EXPECT_EQ((TCPAddr{Bytes{}, 8333, ""}).String(), ":8333");
    EXPECT_EQ((TCPAddr{*ParseIP("fe80::1"), 1, "lo"}).String(), "[fe80::1%lo]:1");
}

// A connected pair over loopback: {dialled, accepted}.
std::pair<ConnPtr, ConnPtr> pair(std::string_view net, std::string_view addr) {
    auto l = Listen(net, addr);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a pair.
    EXPECT_TRUE(l) << l.error().Message();
    // Callers pass port 0, so the real port is read back from the listener. Dialling before Accept
    // on one thread works because the kernel completes the handshake from the listen queue.
    auto d = Dial(net, l.value()->Addr().String(), 5s);
    EXPECT_TRUE(d) << d.error().Message();
    auto a = l.value()->Accept();
    EXPECT_TRUE(a) << a.error().Message();
    return {*d, *a};
}

TEST(Net, DialAndListenBothFamilies) {
    struct {
        std::string_view net, addr, remoteHost;
    } cases[] = {
        {"tcp4", "127.0.0.1:0", "127.0.0.1"},
        {"tcp6", "[::1]:0", "::1"},
        {"tcp", "localhost:0", ""},
    };
    for (const auto& c : cases) {
        auto [d, a] = pair(c.net, c.addr);
        ASSERT_TRUE(d && a) << c.net;
        EXPECT_EQ(d->RemoteAddr().String(), a->LocalAddr().String()) << c.net;
        EXPECT_EQ(d->LocalAddr().String(), a->RemoteAddr().String()) << c.net;
        // localhost may resolve to either family, so that row leaves remoteHost empty and skips
        // this check.
        if (!c.remoteHost.empty()) {
            EXPECT_EQ(IPString(a->RemoteAddr().IP), c.remoteHost);
        }
        EXPECT_EQ(a->RemoteString(), a->RemoteAddr().String());

        ASSERT_FALSE(d->Write(AsBytes("ping!")));
        uint8_t buf[5];
        // TCP keeps no message boundaries, so a single Read could return fewer than the five
        // bytes; ReadFull goes on until buf is full.
        ASSERT_FALSE(ReadFull(*a, buf)) << c.net;
        EXPECT_EQ(std::string(buf, buf + 5), "ping!");

        // All five bytes were consumed above, so the next Read on the other end meets the end of
        // the stream and not leftover data.
        d->Close();
        auto r = a->Read(buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), ErrEOF);  // the remote's orderly end

        // Until this call RemoteString equals the socket's remote address; afterwards it reports
        // the host and port given here.
        a->SetProxied({"example.onion", 8333});
        EXPECT_EQ(a->RemoteString(), "example.onion:8333");
    }
}

TEST(Net, DialErrors) {
    // A port nobody listens on: bind one, then close it.
    auto l = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    // Read while the listener is open, since the kernel chose the port.
    std::string addr = (*l)->Addr().String();
    (*l)->Close();
    auto d = Dial("tcp4", addr, 2s);
    ASSERT_FALSE(d);
    auto* op = d.error().As<OpError>();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Op, "dial");
    // The text nests from the outside in: operation, network and address, then the failing step
    // and its cause.
    EXPECT_EQ(d.error().Message(), "dial tcp4 " + addr + ": connect: connection refused");
    EXPECT_FALSE(op->Temporary());

    EXPECT_EQ(Dial("udp", addr, 1s).error().Message(),
              "dial udp " + addr + ": unknown network udp");
    // An IPv6 literal leaves tcp4 nothing to dial. The inner message names the host without
    // brackets or port.
    EXPECT_EQ(Dial("tcp4", "[::1]:1", 1s).error().Message(),
              "dial tcp4 [::1]:1: no suitable address for ::1");
    // The first address has no port and the second has one above 65535.
    EXPECT_FALSE(Dial("tcp", "127.0.0.1", 1s));
    EXPECT_FALSE(Listen("tcp", "127.0.0.1:99999"));
}

TEST(Net, DialTimeout) {
    // A listener with a one-slot backlog that never accepts: once the queue is full
    // the kernel drops further handshakes, so a dial can only time out.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 0), 0);
    socklen_t len = sizeof sa;
    // The port was left at 0 for bind, so sa is overwritten here with the one the kernel assigned.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::string addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
    std::vector<ConnPtr> held;
    Error timedOut;
    // Early dials may succeed while the queue has room, and held keeps them open. Eight tries of
    // 150ms bound the loop to about 1.2 seconds.
    for (int i = 0; i < 8 && !timedOut; i++) {
        auto d = Dial("tcp4", addr, 150ms);
        if (d) {
            held.push_back(*d);
        } else {
            timedOut = d.error();
        }
    }
    ::close(fd);
    ASSERT_TRUE(timedOut);
    ASSERT_NE(timedOut.As<OpError>(), nullptr);
    EXPECT_TRUE(timedOut.As<OpError>()->Timeout());
    // The timeout is visible both through the OpError and by matching ErrTimeout through its
    // wrapping.
    EXPECT_TRUE(Is(timedOut, ErrTimeout));
}

TEST(Net, Deadlines) {
    auto [d, a] = pair("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(d && a);
    uint8_t buf[1];
    a->SetReadDeadline(Clock::now() + 30ms);
    auto r = a->Read(buf);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().As<OpError>(), nullptr);
    EXPECT_TRUE(r.error().As<OpError>()->Timeout());
    EXPECT_EQ(r.error().Message(),
              "read tcp " + a->LocalAddr().String() + "->" + a->RemoteString() + ": i/o timeout");
    // Still timed out until the deadline moves; the connection itself is fine.
    EXPECT_FALSE(a->Read(buf));
    // An empty time point removes the deadline, so the read below can succeed although the old one
    // has passed.
    a->SetReadDeadline({});
    ASSERT_FALSE(d->Write(AsBytes("x")));
    EXPECT_EQ(a->Read(buf).value(), 1u);

    // The remote never reads: the socket buffers fill and the write times out.
    d->SetWriteDeadline(Clock::now() + 100ms);
    Bytes big(1 << 20);
    Error werr;
    // The deadline is one absolute time shared by all the writes, not renewed per call. Up to 256
    // writes of 1 MiB offer 256 MiB, far more than loopback socket buffers usually hold.
    for (int i = 0; i < 256 && !werr; i++) werr = d->Write(big);
    ASSERT_TRUE(werr);
    EXPECT_TRUE(werr.As<OpError>()->Timeout());
}

TEST(Net, ShutdownWakesBlockedCalls) {
    auto [d, a] = pair("tcp6", "[::1]:0");
    ASSERT_TRUE(d && a);
    Error readErr, writeErr;
    std::thread reader([&] {
        uint8_t buf[16];
        auto r = a->Read(buf);
        // A read that succeeds leaves readErr empty, which the ASSERT after the joins reports as a
        // failure.
        readErr = r ? Error() : r.error();
    });
    std::thread writer([&] {
        Bytes big(1 << 20);
        // The other end never reads, so the writes fill the buffers and then block; the loop stops
        // at the first error.
        for (int i = 0; i < 1024 && !writeErr; i++) writeErr = a->Write(big);
    });
    // Gives both threads time to block, so that Shutdown has to wake them rather than merely fail
    // a call that starts later.
    std::this_thread::sleep_for(50ms);
    a->Shutdown();
    // readErr and writeErr are plain variables written by the threads, so they may be read only
    // after both joins.
    reader.join();
    writer.join();
    ASSERT_TRUE(readErr);
    ASSERT_TRUE(writeErr);
    EXPECT_TRUE(Is(readErr, ErrNetClosed));
    EXPECT_TRUE(Is(writeErr, ErrNetClosed));
    EXPECT_FALSE(readErr.As<OpError>()->Temporary());
    uint8_t buf[1];
    EXPECT_TRUE(Is(a->Read(buf).error(), ErrNetClosed));  // later calls fail too

    // Close while a read is blocked: the read fails and the descriptor goes only after.
    auto [d2, a2] = pair("tcp4", "127.0.0.1:0");
    // The thread holds its own copy of the handle. d2 sends nothing and stays open, so only the
    // Close below can end this read.
    std::thread blocked([&, c = a2] {
        uint8_t b[1];
        EXPECT_TRUE(Is(c->Read(b).error(), ErrNetClosed));
    });
    std::this_thread::sleep_for(20ms);
    a2->Close();
    blocked.join();
}

TEST(Net, ListenerCloseWakesAccept) {
    auto l = Listen("tcp", ":0");
    ASSERT_TRUE(l) << l.error().Message();
    ListenerPtr lis = *l;
    // Saved before Close so that the same port can be bound again at the end.
    uint16_t port = lis->Addr().Port;
    Error acceptErr;
    std::thread t([&] {
        auto c = lis->Accept();
        acceptErr = c ? Error() : c.error();
    });
    std::this_thread::sleep_for(30ms);
    lis->Close();
    t.join();
    ASSERT_TRUE(acceptErr);
    EXPECT_TRUE(Is(acceptErr, ErrNetClosed));
    // Accept also fails when it is called after the close, not just when it was already blocked.
    EXPECT_TRUE(Is(lis->Accept().error(), ErrNetClosed));
    // The port is free again.
    auto again = Listen("tcp", fmt::format(":{}", port));
    EXPECT_TRUE(again) << again.error().Message();
}

}  // namespace
}  // namespace base
