#include "vornutil/gcs/builder/builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/endian.h"
#include "base/siphash.h"

namespace builder {

namespace {

const base::Error errPNotSet = base::New("p value is not set, cannot build");
const base::Error errMNotSet = base::New("m value is not set, cannot build");
const base::Error errMTooBig = base::New("M is too big to fit in uint32");

// One item of a block's filter, hashed where it lies.
struct item {
    uint64_t hash;
    const uint8_t* data;
    size_t size;
};

bool itemBytesLess(const item& a, const item& b) {
    if (a.size != b.size) return a.size < b.size;
    return std::memcmp(a.data, b.data, a.size) < 0;
}

bool itemBytesEqual(const item& a, const item& b) {
    return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

// The hashes of the distinct items, ascending, from all items' hashes sorted. Equal
// items have equal hashes, so only items whose hash repeats are compared by their
// bytes; unequal items sharing a hash both stay.
std::vector<uint64_t> distinctItemHashes(std::vector<item>& items,
                                         const std::vector<uint64_t>& sorted) {
    std::vector<uint64_t> repeated;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] == sorted[i - 1] && (repeated.empty() || repeated.back() != sorted[i]))
            repeated.push_back(sorted[i]);
    }
    auto isRepeated = [&](uint64_t h) {
        return std::binary_search(repeated.begin(), repeated.end(), h);
    };
    auto mid = std::partition(items.begin(), items.end(),
                              [&](const item& it) { return isRepeated(it.hash); });
    // By hash alone: the items of a repeated hash are mostly one item many times, and
    // only a run that holds unequal items is sorted by its bytes.
    std::sort(items.begin(), mid, [](const item& a, const item& b) { return a.hash < b.hash; });
    for (auto first = items.begin(); first != mid;) {
        auto last = std::find_if(first, mid, [&](const item& it) { return it.hash != first->hash; });
        if (std::any_of(first + 1, last, [&](const item& it) { return !itemBytesEqual(it, *first); }))
            std::sort(first, last, itemBytesLess);
        first = last;
    }
    std::vector<uint64_t> out;
    out.reserve(sorted.size());
    auto rep = items.begin();
    for (size_t i = 0; i < sorted.size();) {
        const uint64_t h = sorted[i];
        size_t run = 1;
        while (i + run < sorted.size() && sorted[i + run] == h) ++run;
        i += run;
        if (run == 1) {
            out.push_back(h);
            continue;
        }
        // This hash's items lead what is left of the repeated ones, sorted by bytes.
        for (auto end = rep + run; rep != end; ++rep) {
            if (rep == items.begin() || rep[-1].hash != h || !itemBytesEqual(*rep, rep[-1]))
                out.push_back(h);
        }
    }
    return out;
}

// Keyed hashes spread evenly over their range, so one pass by their top bits leaves
// buckets of a few each, each then sorted alone: a large block's sort in about a
// third of a general sort's time. Sorting each bucket in full keeps a block whose
// items crowd into few buckets from costing more than a general sort.
void sortHashes(std::vector<uint64_t>& hashes) {
    const size_t n = hashes.size();
    if (n < 1024) {
        std::sort(hashes.begin(), hashes.end());
        return;
    }
    const unsigned bits = std::bit_width(n) - 2;  // two to four hashes a bucket
    const unsigned shift = 64 - bits;
    std::vector<uint32_t> start((size_t{1} << bits) + 1);
    for (uint64_t h : hashes) start[(h >> shift) + 1]++;
    for (size_t b = 1; b < start.size(); b++) start[b] += start[b - 1];
    std::vector<uint64_t> out(n);
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (uint64_t h : hashes) out[next[h >> shift]++] = h;
    for (size_t b = 0; b + 1 < start.size(); b++) {
        auto first = out.begin() + start[b], last = out.begin() + start[b + 1];
        if (last - first > 1) std::sort(first, last);
    }
    hashes = std::move(out);
}

// The items are the outpoints every input spends (the first transaction of a block
// spends nothing real) and every non-empty output script, each distinct item once.
// PkScript holds the locking script only, so token data never enters the filter.
template <class Txs>
base::Result<gcs::Filter> buildWithKey(const chainhash::Hash& keyHash, const Txs& txs,
                                       bool firstIsCoinbase) {
    const uint64_t k0 = base::GetLE64(keyHash.data()), k1 = base::GetLE64(keyHash.data() + 8);
    size_t inputs = 0, outputs = 0;
    for (const auto& tx : txs) {
        inputs += tx->TxIn.size();
        outputs += tx->TxOut.size();
    }
    // The outpoints are serialised into one buffer sized up front, so the items can
    // point into it.
    std::vector<std::array<uint8_t, 36>> outpoints;
    outpoints.reserve(inputs);
    std::vector<item> items;
    items.reserve(inputs + outputs);
    bool first = firstIsCoinbase;
    for (const auto& tx : txs) {
        if (!first) {
            for (const auto& in : tx->TxIn) {
                auto& op = outpoints.emplace_back();
                std::memcpy(op.data(), in.PreviousOutPoint.Hash.data(), 32);
                base::PutLE32(op.data() + 32, in.PreviousOutPoint.Index);
                items.push_back({base::SipHash24(k0, k1, op), op.data(), op.size()});
            }
        }
        first = false;
        for (const auto& out : tx->TxOut) {
            if (out.PkScript.empty()) continue;
            items.push_back(
                {base::SipHash24(k0, k1, out.PkScript), out.PkScript.data(), out.PkScript.size()});
        }
    }
    std::vector<uint64_t> hashes;
    hashes.reserve(items.size());
    for (const auto& it : items) hashes.push_back(it.hash);
    sortHashes(hashes);
    if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
        hashes = distinctItemHashes(items, hashes);
    }
    return gcs::BuildGCSFilterOfHashes(DefaultP, DefaultM, std::move(hashes));
}

}  // namespace

size_t GCSBuilder::BytesHash::operator()(const base::Bytes& b) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

GCSBuilder& GCSBuilder::AddEntry(base::ByteSpan data) {
    if (!err_) data_.emplace(data.begin(), data.end());
    return *this;
}

base::Result<gcs::Filter> GCSBuilder::Build() const {
    if (err_) return base::Fail(err_);
    if (p_ == 0) return base::Fail(errPNotSet);
    if (m_ == 0) return base::Fail(errMNotSet);
    std::vector<base::Bytes> items(data_.begin(), data_.end());
    return gcs::BuildGCSFilter(p_, m_, key_, items);
}

GCSBuilder WithKeyPNM(const std::array<uint8_t, gcs::KeySize>& key, uint8_t P, uint32_t N,
                      uint64_t M) {
    GCSBuilder b;
    b.key_ = key;
    if (P > 32) {
        b.err_ = gcs::ErrPTooBig;
    } else {
        b.p_ = P;
    }
    if (!b.err_) {
        if (M > std::numeric_limits<uint32_t>::max()) {
            b.err_ = errMTooBig;
        } else {
            b.m_ = M;
        }
    }
    // N comes from callers, not peers; still, cap what it may reserve up front.
    if (!b.err_) b.data_.reserve(std::min<uint32_t>(N, 1u << 16));
    return b;
}

GCSBuilder WithKeyHashPNM(const chainhash::Hash& keyHash, uint8_t P, uint32_t N, uint64_t M) {
    std::array<uint8_t, gcs::KeySize> key;
    std::memcpy(key.data(), keyHash.data(), gcs::KeySize);
    return WithKeyPNM(key, P, N, M);
}

base::Result<gcs::Filter> BuildBasicFilter(const wire::MsgBlock& block) {
    return buildWithKey(block.BlockHash(), block.Transactions, true);
}

base::Result<gcs::Filter> BuildMempoolFilter(const std::vector<std::shared_ptr<wire::MsgTx>>& txs) {
    // An empty placeholder stands in the coinbase's place, so every given
    // transaction's inputs count.
    return buildWithKey(chainhash::Hash{}, txs, false);
}

base::Result<chainhash::Hash> GetFilterHash(const gcs::Filter& filter) {
    auto b = filter.NBytes();
    if (!b) return base::Fail(b.error());
    return chainhash::DoubleHashH(*b);
}

base::Result<chainhash::Hash> MakeHeaderForFilter(const gcs::Filter& filter,
                                                  const chainhash::Hash& prevHeader) {
    auto fh = GetFilterHash(filter);
    if (!fh) return base::Fail(fh.error());
    return MakeHeaderForFilterHash(*fh, prevHeader);
}

chainhash::Hash MakeHeaderForFilterHash(const chainhash::Hash& filterHash,
                                        const chainhash::Hash& prevHeader) {
    uint8_t buf[64];
    std::memcpy(buf, filterHash.data(), 32);
    std::memcpy(buf + 32, prevHeader.data(), 32);
    return chainhash::DoubleHashH(buf);
}

}  // namespace builder
