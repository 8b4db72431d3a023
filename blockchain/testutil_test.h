// Shared fixtures of the chain tests: synthetic chains of nodes, a chain record over
// a database that is never reached, a fixed clock and a captured log.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/chain.h"
#include "blockchain/chainio.h"
#include "blockchain/log.h"
#include "database/driver.h"
#include "database/error.h"
#include "database/ffldb/ffldb.h"
#include "vornlog/log.h"

extern char** environ;

namespace blockchain::testing {

// A database every operation of which fails: for records whose tests never store.
struct nullDB final : database::DB {
    base::Result<std::unique_ptr<database::Tx>> Begin(bool) override { return base::Fail(err()); }
    base::Error Close() override { return err(); }
    std::string Type() const override { return "null"; }
    base::Error Update(const database::TxFunc&) override { return err(); }
    base::Error View(const database::TxFunc&) override { return err(); }
    static base::Error err() {
        return database::MakeError(database::ErrDbNotOpen, "null database");
    }
};

// A fresh directory removed at the end of the test.
struct tempDir {
    tempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "chaintest-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~tempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// The temporary directory of the children spawnSelf starts. A child killed by its test
// cannot remove what it made there, so this process removes it all when it ends.
inline const std::filesystem::path& childTempDir() {
    static const tempDir dir;
    return dir.path;
}

// Starts this test binary again as a child running only the test filter names, with
// the variables added to the environment and TMPDIR set to childTempDir(); the child's
// pid, or -1.
inline pid_t spawnSelf(const std::string& filter,
                       std::vector<std::pair<std::string, std::string>> vars) {
    vars.emplace_back("TMPDIR", childTempDir().string());
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& v : vars) replaced |= entry.starts_with(v.first + "=");
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg = "--gtest_filter=" + filter;
    pid_t pid = ::fork();
    if (pid == 0) {
        const char* argv[] = {"/proc/self/exe", arg.c_str(), nullptr};
        ::execve("/proc/self/exe", const_cast<char**>(argv), envp.data());
        _exit(127);
    }
    return pid;
}

// Kills a child of spawnSelf with SIGKILL (the caller reaps it). GoogleTest captures
// output into a file of its own in /tmp whatever TMPDIR says, so the files the child
// has open there are removed too: it is stopped first, so it opens no new one meanwhile.
inline void killChild(pid_t pid) {
    ::kill(pid, SIGSTOP);
    std::vector<std::filesystem::path> captures;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with("/tmp/gtest_captured_stream.")) {
            captures.push_back(target);
        }
    }
    ::kill(pid, SIGKILL);
    for (const auto& f : captures) std::filesystem::remove(f, ec);
}

// A real block database in its own directory, with the block-index bucket made.
struct testDB {
    testDB() {
        auto d = database::Create(ffldb::dbType,
                                  {(dir.path / "db").string(), database::BitcoinNet{0xd9b4bef9}});
        EXPECT_TRUE(d) << d.error().Message();
        db = std::move(*d);
        auto err = db->Update([](database::Tx& tx) -> base::Error {
            auto b = tx.Metadata()->CreateBucket(base::AsBytes(blockIndexBucketName));
            return b ? base::Error() : b.error();
        });
        EXPECT_FALSE(err) << err.Message();
    }
    ~testDB() {
        if (db) (void)db->Close();
    }
    tempDir dir;
    std::unique_ptr<database::DB> db;
};

// Passes everything to a real database; Update fails after its function ran while
// `fail` is set, so the transaction rolls back.
struct failingDB final : database::DB {
    explicit failingDB(database::DB& d) : inner(d) {}
    base::Result<std::unique_ptr<database::Tx>> Begin(bool w) override { return inner.Begin(w); }
    base::Error Close() override { return inner.Close(); }
    std::string Type() const override { return inner.Type(); }
    base::Error Update(const database::TxFunc& fn) override {
        updates++;
        return inner.Update([&](database::Tx& tx) -> base::Error {
            if (auto err = fn(tx)) return err;
            return fail ? base::New("injected failure") : base::Error();
        });
    }
    base::Error View(const database::TxFunc& fn) override { return inner.View(fn); }
    database::DB& inner;
    bool fail = false;
    int updates = 0;
};

// A clock that stays where the test puts it.
struct fixedTime final : MedianTimeSource {
    explicit fixedTime(int64_t unix) : now(std::chrono::seconds(unix)) {}
    void AddTimeSample(const std::string&, std::chrono::system_clock::time_point) override {}
    std::chrono::sys_seconds AdjustedTime() const override { return now; }
    std::chrono::seconds Offset() const override { return std::chrono::seconds(0); }
    std::chrono::sys_seconds now;
};

// Nodes linked by parent, owned by the test; each header differs by its nonce, so
// every node has its own hash.
struct nodeChain {
    std::vector<std::unique_ptr<blockNode>> owned;

    blockNode* add(blockNode* parent, int64_t timestamp, uint32_t bits, int32_t version = 1) {
        wire::BlockHeader h;
        h.Version = version;
        if (parent) h.PrevBlock = parent->hash;
        h.Timestamp = wire::Timestamp(std::chrono::seconds(timestamp));
        h.Bits = bits;
        h.Nonce = static_cast<uint32_t>(owned.size());
        owned.push_back(newBlockNode(h, parent));
        return owned.back().get();
    }

    // count nodes on top of parent, spaced `spacing` seconds apart after `start`.
    blockNode* extend(blockNode* parent, int count, int64_t start, int64_t spacing, uint32_t bits,
                      int32_t version = 1) {
        blockNode* n = parent;
        for (int i = 0; i < count; i++) n = add(n, start + i * spacing, bits, version);
        return n;
    }
};

struct captureWriter final : base::Writer {
    base::Error Write(base::ByteSpan p) override {
        text.append(p.begin(), p.end());
        return {};
    }
    std::string text;
};

// Installs a debug-level CHAN logger for the life of the object.
struct capturedLog {
    capturedLog() {
        auto l = vornlog::NewBackend(out)->Logger("CHAN");
        l->SetLevel(vornlog::LevelDebug);
        UseLogger(l);
    }
    ~capturedLog() { DisableLog(); }
    const std::string& text() const { return out->text; }
    bool has(const std::string& s) const { return out->text.find(s) != std::string::npos; }
    std::shared_ptr<captureWriter> out = std::make_shared<captureWriter>();
};

// A chain record for the given parameters; params and the database must outlive it.
inline std::shared_ptr<BlockChain> makeChain(const chaincfg::Params& params, database::DB& db,
                                             std::vector<chaincfg::Checkpoint> checkpoints = {},
                                             int64_t now = 1700000000) {
    Config cfg;
    cfg.DB = &db;
    cfg.ChainParams = &params;
    cfg.TimeSource = std::make_shared<fixedTime>(now);
    cfg.ExcessiveBlockSize = 32000000;
    cfg.Checkpoints = std::move(checkpoints);
    ::testing::internal::CaptureStderr();  // the limit's start-up line
    auto chain = newBlockChain(cfg);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(chain) << chain.error().Message();
    return chain ? *chain : nullptr;
}

}  // namespace blockchain::testing
