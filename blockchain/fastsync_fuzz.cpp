// Feeds arbitrary files to the snapshot reader. It must never crash or hang; a file
// it accepts must be a whole number of records, each script within the limit, and
// its hash that of those records; a file it refuses must hold a cut record or a
// script that is too long.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/endian.h"
#include "blockchain/fastsync.h"
#include "blockchain/utxocache.h"
#include "blockchain/utxoformat.h"
#include "database/interface.h"
#include "vornec/multiset.h"

namespace {

using namespace blockchain;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Never reached: the cache's limit is above anything an input can fill.
struct unusedDB final : database::DB {
    base::Result<std::unique_ptr<database::Tx>> Begin(bool) override { return base::Fail(err()); }
    base::Error Close() override { return {}; }
    std::string Type() const override { return "unused"; }
    base::Error Update(const database::TxFunc&) override { return err(); }
    base::Error View(const database::TxFunc&) override { return err(); }
    static base::Error err() { return base::New("unused database"); }
};

const std::string& scratchFile() {
    static const std::string path = "/tmp/vorn-snapshot-fuzz-" + std::to_string(::getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    {
        std::FILE* f = std::fopen(scratchFile().c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // The records as the reader must see them.
    auto want = vornec::NewMultiset(vornec::S256());
    std::string wantErr;
    size_t off = 0;
    while (off < size) {
        if (size - off < utxoCommitmentHeadSize) {
            wantErr = "unexpected EOF";
            break;
        }
        uint32_t len = base::GetLE32(data + off + 48);
        if (len > maxSnapshotScriptLen) {
            wantErr = "invalid script length";
            break;
        }
        if (size - off - utxoCommitmentHeadSize < len) {
            wantErr = "unexpected EOF";
            break;
        }
        want->Add(base::ByteSpan(data + off, utxoCommitmentHeadSize + len));
        off += utxoCommitmentHeadSize + len;
    }

    unusedDB db;
    auto cache = newUtxoCache(&db, uint64_t(1) << 40);
    std::atomic<uint64_t> bytesRead{0};
    auto got = loadUtxoSnapshot(*cache, scratchFile(), 3, bytesRead);
    check(bytesRead.load() <= size);
    if (wantErr.empty()) {
        check(got.has_value());
        check(*got == want->Hash());
        check(bytesRead.load() == size);
    } else {
        check(!got.has_value());
        check(got.error().Message() == wantErr);
    }
    std::remove(scratchFile().c_str());
    return 0;
}
