/*
 * Fetches a snapshot of unspent outputs, loads it into the cache in parallel and accepts it only
 * if its multiset hash equals the checkpoint's. One reader cuts the file into batches of whole
 * records and sends them through a bounded channel to workers, each of which hashes and decodes
 * its records and adds them to the shared cache. The workers' partial hashes are merged after all
 * of them have been joined. Entries reach the cache before the hash is known, so a failed load or
 * a mismatch has to empty the set again, and flushing comes only after the match.
 */
#include "blockchain/fastsync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/endian.h"
#include "base/select.h"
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
    // Lets the reader poll for a failure once per record without taking the mutex. The error
    // itself is read only after the workers are joined.
    std::atomic<bool> set{false};

    void record(base::Error e) {
        std::lock_guard lock(mtx);
        if (!err) {
            err = std::move(e);
            set.store(true);
        }
    }
};

// Records handed to a worker together: their bytes back to back, and where each
// one ends. A batch spares the reader a hand-over and the workers a hold of the
// cache's lock per record.
struct snapshotBatch {
    base::Bytes data;
    // Offsets into data, each also the start of the next record: records of 77 and 80 bytes give
    // 77 and 157.
    std::vector<size_t> ends;
};

// Records are batched up to either bound; the channel holds a batch per worker,
// so memory in flight stays bounded while the reader runs ahead.
inline constexpr size_t snapshotBatchRecords = 256;
// Checked after a record is appended, so one long script can carry a batch past it. Typical
// 77-byte records reach the count first: 256 of them take 19,712 bytes, well below 131,072.
inline constexpr size_t snapshotBatchBytes = 128 << 10;

// A worker that failed keeps taking batches and drops them, so the reader never
// waits on a send that no worker will take.
void snapshotWorker(utxoCache& cache, base::Chan<snapshotBatch>& jobs, vornec::Multiset& m,
                    firstFailure& failure) {
    bool failed = false;
    std::vector<std::pair<wire::OutPoint, UtxoEntryRef>> entries;
    // Recv yields nothing once the channel is closed and drained, which is what ends the worker.
    while (auto batch = jobs.Recv()) {
        if (failed) continue;
        entries.clear();
        base::Error decodeErr;
        size_t begin = 0;
        for (size_t end : batch->ends) {
            base::ByteSpan rec(batch->data.data() + begin, end - begin);
            begin = end;
            // Before decoding, which may change the record's bytes.
            m.Add(rec);
            auto c = deserializeUtxoCommitmentFormat(rec);
            if (!c) {
                log().Errorf("Error deserializing UTXO: {}", c.error().Message());
                // Kept back rather than recorded at once, because the good records before it still
                // have to be added. If adding them fails too, that error is recorded instead.
                decodeErr = c.error();
                break;
            }
            entries.emplace_back(c->outpoint, std::move(c->entry));
        }
        // The records before a bad one are added first, as one at a time would.
        if (auto err = cache.AddSnapshotEntries(entries)) {
            failure.record(err);
            failed = true;
            continue;
        }
        if (decodeErr) {
            failure.record(decodeErr);
            failed = true;
        }
    }
}

struct fileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Logs the verification progress every period until it is destroyed.
class verificationReporter {
  public:
    // The task reads count by reference until the destructor has joined it, so the counter must
    // outlive the reporter.
    verificationReporter(const std::atomic<uint64_t>& count, uint32_t size, base::Duration period)
        : stop(base::MakeChan<std::monostate>(0)), task([this, &count, size, period] {
              base::Ticker tick(period);
              for (bool done = false; !done;) {
                  base::Select()
                      .Recv(stop, [&] { done = true; })
                      .Recv(tick,
                            [&] {
                                log().Infof("UTXO verification progress: processed {}",
                                            verificationProgressText(count.load(), size));
                            })
                      .Wait();
              }
          }) {}
    ~verificationReporter() {
        // Closing the channel wakes the task's Select at once; otherwise the join could wait for a
        // whole period.
        stop->Close();
        task.join();
    }

  private:
    // Must stay declared before task: members are initialised in this order, and the thread uses
    // the channel as soon as it starts.
    base::ChanPtr<std::monostate> stop;
    std::thread task;
};

// Deletes the downloaded file on every way out of the load.
struct removeOnExit {
    std::string path;
    ~removeOnExit() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

std::string groupThousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits left is a multiple of three: for 2931 that
        // is at i = 1, with three left. The test for i > 0 keeps 293 from becoming ",293".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string downloadProgressText(int64_t bytesComplete, int64_t size, int percent) {
    // Rounded as printf's "%.0f" rounds.
    auto mb = [](int64_t bytes) {
        // Negative counts are shown as 0, since stoull would turn a minus sign into a huge number.
        // 2,930,700,000 bytes become 2930.7 and print as "2,931".
        double v = static_cast<double>(std::max<int64_t>(bytes, 0)) * 0.000001;
        return groupThousands(std::stoull(fmt::format("{:.0f}", v)));
    };
    return fmt::format("FastSync: Downloaded {}MB of {}MB ({}%)", mb(bytesComplete), mb(size),
                       percent);
}

void displayDownloadProgress(const plovek::Response& resp, base::Duration period) {
    base::Ticker tick(period);
    int shown = 0;
    for (bool done = false; !done;) {
        base::Select()
            .Recv(resp.Done, [&] { done = true; })
            .Recv(tick,
                  [&] {
                      int percent = static_cast<int>(resp.Progress() * 100);
                      // The fraction is cut, not rounded, so 0.509 counts as 50. As shown starts
                      // at 0, a tick at 0% logs nothing, and neither does one with no new whole
                      // percent.
                      if (percent <= shown) return;
                      shown = percent;
                      log().Infof("{}",
                                  downloadProgressText(resp.BytesComplete(), resp.Size, percent));
                  })
            .Wait();
    }
}

base::Result<std::string> downloadUtxoSet(const std::vector<std::string>& sources,
                                          std::optional<plovek::SOCKS5Proxy> proxy,
                                          const std::string& dir, uint32_t size,
                                          const downloadClientMaker& makeClient) {
    std::string path =
        (std::filesystem::path(dir.empty() ? "." : dir) / utxoSnapshotFileName).string();
    for (const auto& source : sources) {
        log().Infof("FastSync: Downloading UTXO set from {} to {} ...", source, dir);
        for (int attempt = 0; attempt < utxoDownloadTries; ++attempt) {
            plovek::Client client = makeClient(proxy);
            auto req = plovek::NewRequest(path, source);
            if (!req) {
                log().Errorf("FastSync: Error creating download request: {}",
                             req.error().Message());
                // Returns at once instead of moving on to the next source, unlike a failed
                // transfer.
                return base::Fail(req.error());
            }
            req->Size = size;
            auto resp = client.Do(std::move(*req));
            // Blocks until the response is done, so Err() below sees the final outcome.
            displayDownloadProgress(*resp);
            auto err = resp->Err();
            if (!err) {
                log().Infof("FastSync: Download saved to {}", resp->Filename);
                log().Infof("FastSync: UTXO download complete. Verifying integrity...");
                return resp->Filename;
            }
            log().Errorf("FastSync: Failed downloading UTXO set: {}", err.Message());
            // Leaves only the loop of tries, so the next source is still used. The decision rests
            // on the wording of the client's error message.
            if (err.Message().find("connection refused") != std::string::npos) break;
        }
    }
    return base::Fail(assertError("FastSync: All UTXO sources are unavailable"));
}

std::string verificationProgressText(uint64_t bytesRead, uint32_t expectedSize) {
    // A zero size counts as complete, which avoids dividing by zero, and the ratio is capped at 1
    // so that extra bytes never show more than 100%. With 1,572,864 of 3,145,728 bytes read the
    // text is "2/4 MiB (50.00%)".
    double progress = expectedSize == 0
                          ? 100.0
                          : std::min(static_cast<double>(bytesRead) / expectedSize, 1.0) * 100.0;
    return fmt::format("{}/{} MiB ({:.2f}%)", bytesRead / 1048576 + 1,
                       (static_cast<uint64_t>(expectedSize) >> 20) + 1, progress);
}

// The split among workers does not affect the result, because a multiset hash is independent of
// the order of its elements. On failure, entries already added stay in the cache; clearing them is
// left to the caller.
base::Result<chainhash::Hash> loadUtxoSnapshot(utxoCache& cache, const std::string& path,
                                               int workers, std::atomic<uint64_t>& bytesRead) {
    std::unique_ptr<std::FILE, fileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        auto err = base::New(fmt::format("open {}: {}", path, std::strerror(errno)));
        log().Errorf("Error opening temp UTXO file: {}", err.Message());
        return base::Fail(err);
    }
    // Whole records at a time from the file, not a read call per field.
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
    // With no worker nobody would receive, and the reader would block for good once the channel
    // was full.
    workers = std::max(workers, 1);

    base::Chan<snapshotBatch> jobs(static_cast<size_t>(workers));
    firstFailure failure;
    std::vector<std::unique_ptr<vornec::Multiset>> sets;
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        // Held by pointer so that each multiset keeps its address while the vector grows; running
        // workers already refer to the earlier ones.
        sets.push_back(vornec::NewMultiset(vornec::S256()));
        threads.emplace_back(snapshotWorker, std::ref(cache), std::ref(jobs),
                             std::ref(*sets.back()), std::ref(failure));
    }

    base::Error readErr;
    snapshotBatch batch;
    auto handOver = [&] {
        if (batch.ends.empty()) return;
        jobs.Send(std::move(batch));
        // A moved-from batch has no guaranteed contents, so a fresh one is put in its place before
        // more records are appended.
        batch = snapshotBatch{};
        // Room for a batch of typical records (pay-to-key-hash ones are 77 bytes).
        batch.data.reserve(snapshotBatchRecords * 96);
        batch.ends.reserve(snapshotBatchRecords);
    };
    uint8_t head[utxoCommitmentHeadSize];
    while (!failure.set.load()) {
        size_t n = std::fread(head, 1, sizeof head, file.get());
        bytesRead.fetch_add(n);
        // Zero bytes at the end of the file is the clean finish, on a record boundary. A partial
        // head, or zero bytes from a read error, goes on to the next check and fails the load.
        if (n == 0 && std::feof(file.get())) break;
        if (n != sizeof head) {
            readErr = base::New(std::ferror(file.get()) ? "read error" : "unexpected EOF");
            log().Errorf("Error reading UTXO set: {}", readErr.Message());
            break;
        }
        // The head ends with the script's length, a little-endian 32-bit number at offset 48.
        uint32_t len = base::GetLE32(head + 48);
        // Checked before the resize below, so a corrupt length cannot ask for up to 4 GiB of
        // memory.
        if (len > maxSnapshotScriptLen) {
            log().Errorf("Read invalid UTXO script length {}", bytesRead.load());
            readErr = base::New("invalid script length");
            break;
        }
        const size_t at = batch.data.size();
        batch.data.resize(at + utxoCommitmentHeadSize + len);
        std::copy(head, head + sizeof head, batch.data.begin() + at);
        n = len == 0 ? 0 : std::fread(batch.data.data() + at + sizeof head, 1, len, file.get());
        bytesRead.fetch_add(n);
        if (n != len) {
            readErr = base::New(std::ferror(file.get()) ? "read error" : "unexpected EOF");
            log().Errorf("Error reading UTXO set: {}", readErr.Message());
            break;
        }
        // Recorded only when head and script are complete, so a worker never sees a cut-off
        // record.
        batch.ends.push_back(batch.data.size());
        if (batch.ends.size() >= snapshotBatchRecords || batch.data.size() >= snapshotBatchBytes) {
            handOver();
        }
    }
    // What a failed read left unsent is dropped: the load fails either way.
    if (!readErr) handOver();
    // Must follow the last hand-over and precede the joins: the workers leave their loops only
    // when the channel is closed. After the joins the multisets and the failure can be read
    // without locks.
    jobs.Close();
    for (auto& t : threads) t.join();

    // If both the reader and a worker failed, the read error is the one returned.
    if (readErr) return base::Fail(readErr);
    if (failure.err) {
        log().Errorf("Error processing UTXO set: {}", failure.err.Message());
        return base::Fail(failure.err);
    }
    auto total = vornec::NewMultiset(vornec::S256());
    for (auto& m : sets) total->Merge(*m);
    return total->Hash();
}

base::Error BlockChain::fastSyncUtxoSet(const chaincfg::Checkpoint& checkpoint,
                                        const std::string& proxyAddr) {
    // This set was already flushed for the checkpoint, so nothing is downloaded. A zero checkpoint
    // hash never takes this way out, even if the last flush hash is zero too.
    if (checkpoint.Hash != chainhash::Hash{} && utxoCache->LastFlushHash() == checkpoint.Hash) {
        fastSyncDone->Close();
        return {};
    }
    if (!checkpoint.UtxoSetHash) {
        return assertError("cannot perform fast sync with nil UTXO set hash");
    }
    if (checkpoint.UtxoSetSources.empty()) {
        return assertError("no UTXO download sources provided");
    }
    if (checkpoint.UtxoSetSize == 0) return assertError("expected UTXO set size is zero");

    std::optional<plovek::SOCKS5Proxy> proxy;
    if (!proxyAddr.empty()) proxy = plovek::SOCKS5Proxy{proxyAddr};
    auto file =
        downloadUtxoSet(checkpoint.UtxoSetSources, proxy, fastSyncDataDir, checkpoint.UtxoSetSize);
    if (!file) {
        log().Errorf("Error downloading UTXO set: {}", file.error().Message());
        return file.error();
    }
    // Set up only after a successful download, so the partial file of a failed one is not removed
    // here.
    removeOnExit removeFile{*file};

    // Nothing of a load that failed or was rejected may stay in the set.
    auto reject = [&](base::Error err) {
        if (auto clearErr = utxoCache->ClearStoredSet()) {
            log().Errorf("Error emptying UTXO set: {}", clearErr.Message());
        }
        return err;
    };

    std::atomic<uint64_t> bytesRead{0};
    base::Result<chainhash::Hash> got;
    {
        // The inner scope ends the reporter, and joins its thread, before the result is judged;
        // bytesRead is declared outside it and so outlives that thread.
        verificationReporter reporter(bytesRead, checkpoint.UtxoSetSize, std::chrono::seconds(300));
        // hardware_concurrency() may return 0 when the count is unknown, which then gives 3
        // workers; 8 hardware threads give 24.
        int workers = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        got = loadUtxoSnapshot(*utxoCache, *file, workers, bytesRead);
    }
    if (!got) return reject(got.error());
    if (*got != *checkpoint.UtxoSetHash) {
        log().Errorf("Downloaded UTXO set hash does not match checkpoint. Expected {}, got {}.",
                     *checkpoint.UtxoSetHash, *got);
        return reject(assertError("downloaded invalid UTXO set"));
    }
    // Reached only after the hash has matched. It is passed the checkpoint's hash, the value that
    // the shortcut at the top compares with LastFlushHash().
    if (auto err = utxoCache->FlushAs(checkpoint.Hash)) {
        log().Errorf("Error processing UTXO set: {}", err.Message());
        return reject(err);
    }
    if (auto err = index.flushToDB()) {
        log().Errorf("Error processing UTXO set: {}", err.Message());
        return err;
    }
    log().Infof("Verification complete. UTXO hash {}.", *got);
    fastSyncDone->Close();
    return {};
}

void startFastSync(std::shared_ptr<BlockChain> chain, chaincfg::Checkpoint checkpoint,
                   std::string proxy) {
    // The thread is detached and may outlive the caller's arguments, so the lambda owns the
    // checkpoint and proxy that fastSyncUtxoSet takes by reference.
    std::thread([chain = std::move(chain), checkpoint = std::move(checkpoint),
                 proxy = std::move(proxy)] {
        (void)chain->fastSyncUtxoSet(checkpoint, proxy);
    }).detach();
}

}  // namespace blockchain
