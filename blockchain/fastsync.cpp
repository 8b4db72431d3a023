#include "blockchain/fastsync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/endian.h"
#include "blockchain/chain.h"
#include "blockchain/error.h"
#include "blockchain/log.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "vornec/multiset.h"

namespace blockchain {

namespace {

// The first failure wins; later ones are dropped.
struct firstFailure {
    std::mutex mtx;
    base::Error err;
    std::atomic<bool> set{false};

    void record(base::Error e) {
        std::lock_guard lock(mtx);
        if (!err) {
            err = std::move(e);
            set.store(true);
        }
    }
};

// A worker that failed keeps taking records and drops them, so the reader never
// waits on a send that no worker will take.
void snapshotWorker(utxoCache& cache, base::Chan<base::Bytes>& jobs, vornec::Multiset& m,
                    firstFailure& failure) {
    BestState empty;
    bool failed = false;
    while (auto rec = jobs.Recv()) {
        if (failed) continue;
        // Before decoding, which may change the record's bytes.
        m.Add(*rec);
        auto c = deserializeUtxoCommitmentFormat(*rec);
        if (!c) {
            log().Errorf("Error deserializing UTXO: {}", c.error().Message());
            failure.record(c.error());
            failed = true;
            continue;
        }
        if (auto err = cache.AddEntry(c->outpoint, std::move(c->entry), true)) {
            failure.record(err);
            failed = true;
            continue;
        }
        if (auto err = cache.Flush(FlushIfNeeded, empty)) {
            failure.record(err);
            failed = true;
        }
    }
}

struct fileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string verificationProgressText(uint64_t bytesRead, uint32_t expectedSize) {
    double progress = expectedSize == 0
                          ? 100.0
                          : std::min(static_cast<double>(bytesRead) / expectedSize, 1.0) * 100.0;
    return fmt::format("{}/{} MiB ({:.2f}%)", bytesRead / 1048576 + 1,
                       (static_cast<uint64_t>(expectedSize) >> 20) + 1, progress);
}

base::Result<chainhash::Hash> loadUtxoSnapshot(utxoCache& cache, const std::string& path,
                                               int workers, std::atomic<uint64_t>& bytesRead) {
    std::unique_ptr<std::FILE, fileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        auto err = base::New(fmt::format("open {}: {}", path, std::strerror(errno)));
        log().Errorf("Error opening temp UTXO file: {}", err.Message());
        return base::Fail(err);
    }
    workers = std::max(workers, 1);

    base::Chan<base::Bytes> jobs(0);
    firstFailure failure;
    std::vector<std::unique_ptr<vornec::Multiset>> sets;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        sets.push_back(vornec::NewMultiset(vornec::S256()));
        threads.emplace_back(snapshotWorker, std::ref(cache), std::ref(jobs),
                             std::ref(*sets.back()), std::ref(failure));
    }

    base::Error readErr;
    uint8_t head[utxoCommitmentHeadSize];
    while (!failure.set.load()) {
        size_t n = std::fread(head, 1, sizeof head, file.get());
        bytesRead.fetch_add(n);
        if (n == 0 && std::feof(file.get())) break;
        if (n != sizeof head) {
            readErr = base::New(std::ferror(file.get()) ? "read error" : "unexpected EOF");
            log().Errorf("Error reading UTXO set: {}", readErr.Message());
            break;
        }
        uint32_t len = base::GetLE32(head + 48);
        if (len > maxSnapshotScriptLen) {
            log().Errorf("Read invalid UTXO script length {}", bytesRead.load());
            readErr = base::New("invalid script length");
            break;
        }
        base::Bytes rec(utxoCommitmentHeadSize + len);
        std::copy(head, head + sizeof head, rec.begin());
        n = len == 0 ? 0 : std::fread(rec.data() + sizeof head, 1, len, file.get());
        bytesRead.fetch_add(n);
        if (n != len) {
            readErr = base::New(std::ferror(file.get()) ? "read error" : "unexpected EOF");
            log().Errorf("Error reading UTXO set: {}", readErr.Message());
            break;
        }
        jobs.Send(std::move(rec));
    }
    jobs.Close();
    for (auto& t : threads) t.join();

    if (readErr) return base::Fail(readErr);
    if (failure.err) {
        log().Errorf("Error processing UTXO set: {}", failure.err.Message());
        return base::Fail(failure.err);
    }
    auto total = vornec::NewMultiset(vornec::S256());
    for (auto& m : sets) total->Merge(*m);
    return total->Hash();
}

}  // namespace blockchain
