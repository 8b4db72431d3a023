/*
 * Opens or creates the node's block database and serves a small HTTP profiling endpoint; the two
 * halves share no state. loadBlockDB drives the database half: it warns about databases of other
 * types, clears the configured one on the regression network, then opens it and falls back to
 * creating it. startProfileServer drives the other half: each address that can be bound gets a
 * detached accept thread, and each connection gets a detached thread of its own that answers
 * requests through profileAnswer.
 */
#include "vornd/nodemain.h"

#include <gperftools/profiler.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/net.h"
#include "database/driver.h"
#include "database/ffldb/ffldb.h"
#include "vornd/config/log.h"

namespace vornd {

using vornd::config::vorndLog;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The known database types, in the order the multi-database warning checks them.
constexpr const char* knownDbTypeNames[] = {"ffldb", "leveldb", "sqlite"};

// Only ENOENT counts as absent, so a path that fails with another error, such as EACCES, is
// reported as existing. lstat does not follow links, so a dangling symbolic link exists too.
bool pathExists(const std::string& p) {
    struct stat st {};
    return !(::lstat(p.c_str(), &st) != 0 && errno == ENOENT);
}

http::response<http::string_body> profileAnswer(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    std::string target(req.target());
    // Without a '?', find gives npos and path is the whole target, which leaves query empty.
    // "/debug/pprof/profile?seconds=5" splits into "/debug/pprof/profile" and "seconds=5".
    std::string path = target.substr(0, target.find('?'));
    std::string query = path.size() < target.size() ? target.substr(path.size() + 1) : "";
    if (path == "/") {
        res.result(http::status::see_other);
        res.set(http::field::location, "/debug/pprof");
    } else if (path == "/debug/pprof" || path == "/debug/pprof/") {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() =
            "<html><body>/debug/pprof/<br><a href=\"/debug/pprof/cmdline\">cmdline</a><br>"
            "<a href=\"/debug/pprof/profile\">profile</a> (CPU, ?seconds=N, 30 by default)"
            "</body></html>\n";
    } else if (path == "/debug/pprof/cmdline") {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        // The kernel separates the arguments with NUL bytes, which go out unchanged.
        res.body().assign(std::istreambuf_iterator<char>(in), {});
    } else if (path == "/debug/pprof/profile") {
        int seconds = 30;
        // The key must come first in the query. atoi stops at the first non-digit: "seconds=5&x=1"
        // gives 5, "seconds=abc" gives 0, and the range check turns 0 or 900 back into 30.
        if (query.starts_with("seconds=")) seconds = std::atoi(query.c_str() + 8);
        if (seconds <= 0 || seconds > 600) seconds = 30;
        auto file = (std::filesystem::temp_directory_path() /
                     ("vornd-cpu-" + std::to_string(::getpid()) + ".prof"))
                        .string();
        // The profiler is one per process, so a request made while another profile is running
        // fails here and gets the 500 answer.
        if (!ProfilerStart(file.c_str())) {
            res.result(http::status::internal_server_error);
            res.body() = "Could not enable CPU profiling: profiling already enabled\n";
        } else {
            // Blocks this connection's thread for the whole profile; other connections have their
            // own threads. ProfilerStop must come before the read because it flushes the samples
            // to the file.
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            ProfilerStop();
            std::ifstream in(file, std::ios::binary);
            res.body().assign(std::istreambuf_iterator<char>(in), {});
            std::filesystem::remove(file);
            res.set(http::field::content_type, "application/octet-stream");
        }
    } else {
        res.result(http::status::not_found);
        res.body() = "404 page not found\n";
    }
    // Sets Content-Length from the body, so it must follow the last change to the body.
    res.prepare_payload();
    return res;
}

// Holds both pointers by value, since the detached thread outlives the copies in
// startProfileServer. All socket calls are synchronous, so nothing has to run the io_context.
void serveProfile(std::shared_ptr<asio::io_context> io,
                  std::shared_ptr<asio::ip::tcp::acceptor> acc) {
    for (;;) {
        asio::ip::tcp::socket sock(*io);
        boost::system::error_code ec;
        acc->accept(sock, ec);
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Other accept errors, such as running out of file descriptors, can persist; the pause
            // keeps the loop from spinning on them.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::thread([s = std::move(sock)]() mutable {
            // Declared outside the loop because one read can take in the start of a following
            // request, which the next read must find here.
            beast::flat_buffer buf;
            for (;;) {
                http::request<http::string_body> req;
                boost::system::error_code rec;
                http::read(s, buf, req, rec);
                if (rec) return;
                auto res = profileAnswer(req);
                http::write(s, res, rec);
                if (rec || !req.keep_alive()) return;
            }
        }).detach();
    }
}

}  // namespace

std::vector<std::string> profileListenAddrs(const std::string& port) {
    return {base::JoinHostPort("127.0.0.1", port), base::JoinHostPort("::1", port)};
}

void startProfileServer(const std::string& port) {
    for (const auto& addr : profileListenAddrs(port)) {
        vorndLog().Infof("Profile server listening on {}", addr);
        // Splitting takes the brackets off "[::1]:6060", as make_address needs the bare "::1".
        auto hp = base::SplitHostPort(addr);
        auto p = base::ParsePort(hp ? hp->second : "");
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(hp ? hp->first : "", ec);
        if (!p || ec) {
            vorndLog().Errorf("listen tcp {}: invalid address", addr);
            continue;
        }
        auto io = std::make_shared<asio::io_context>();
        auto acc = std::make_shared<asio::ip::tcp::acceptor>(*io);
        asio::ip::tcp::endpoint ep(ip, *p);
        // Each step runs only while ec is clear, so the error logged below is that of the first
        // failing step. The options have to be set before bind to affect it. A failure skips this
        // address only, so a host without IPv6 still gets the IPv4 listener.
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && ip.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            vorndLog().Errorf("listen tcp {}: {}", addr, ec.message());
            continue;
        }
        // The socket is already listening here, so a client can connect as soon as
        // startProfileServer returns, even before the thread reaches accept.
        std::thread(serveProfile, io, acc).detach();
    }
}

std::string blockDbPath(const config::config& c, const std::string& dbType) {
    std::string name = "blocks_" + dbType;
    if (dbType == "sqlite") name += ".db";
    return (std::filesystem::path(c.datadir) / name).string();
}

void warnMultipleDBs(const config::config& c) {
    std::vector<std::string> dups;
    for (const char* t : knownDbTypeNames) {
        if (t == c.dbtype) continue;
        auto p = blockDbPath(c, t);
        if (pathExists(p)) dups.push_back(p);
    }
    if (dups.empty()) return;
    vorndLog().Warnf(
        "WARNING: There are multiple block chain databases using different database "
        "types.\nYou probably don't want to waste disk space by having more than one.\nYour "
        "current database is located at [{}].\nThe additional database is located at [{}]",
        blockDbPath(c, c.dbtype), fmt::join(dups, " "));
}

base::Error removeRegressionDB(const config::config& c, const chaincfg::Params& params,
                               const std::string& dbPath) {
    if (params.Net != chaincfg::RegressionNetParams().Net || c.regtestnoreset) return {};
    if (!pathExists(dbPath)) return {};
    vorndLog().Infof("Removing regression test database from '{}'", dbPath);
    std::error_code ec;
    // Handles both forms a database may take on disk, a directory tree or a single file.
    std::filesystem::remove_all(dbPath, ec);
    if (ec) return base::Errorf("remove {}: {}", dbPath, ec.message());
    return {};
}

base::Result<std::unique_ptr<database::DB>> loadBlockDB(const config::config& c,
                                                        const chaincfg::Params& params) {
    warnMultipleDBs(c);
    auto dbPath = blockDbPath(c, c.dbtype);
    // Has to run before Open, which would otherwise pick up the old regression data.
    if (auto err = removeRegressionDB(c, params, dbPath)) return base::Fail(err);
    vorndLog().Infof("Loading block database from '{}'", dbPath);
    // The cache size is multiplied in 64 bits: a setting of 4096 becomes 4294967296, which 32 bits
    // could not hold.
    database::Args args{dbPath, params.Net,
                        static_cast<uint64_t>(c.dbcachesize * uint64_t{1048576}),
                        static_cast<uint32_t>(c.dbflushinterval)};
    auto db = database::Open(c.dbtype, args);
    if (!db) {
        // Only a missing database leads to Create; any other failure to open is returned, so an
        // existing but unreadable database is not replaced.
        if (!database::IsErrorCode(db.error(), database::ErrDbDoesNotExist))
            return base::Fail(db.error());
        std::error_code ec;
        // An already existing directory is not an error here.
        std::filesystem::create_directories(c.datadir, ec);
        if (ec) return base::Fail(base::Errorf("mkdir {}: {}", c.datadir, ec.message()));
        ::chmod(c.datadir.c_str(), 0700);
        db = database::Create(c.dbtype, args);
        if (!db) return base::Fail(db.error());
    }
    vorndLog().Infof("Block database loaded");
    return std::move(*db);
}

}  // namespace vornd
