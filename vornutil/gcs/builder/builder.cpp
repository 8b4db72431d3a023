#include "vornutil/gcs/builder/builder.h"

#include <cstring>
#include <limits>

namespace builder {

namespace {

const base::Error errPNotSet = base::New("p value is not set, cannot build");
const base::Error errMNotSet = base::New("m value is not set, cannot build");
const base::Error errMTooBig = base::New("M is too big to fit in uint32");

// One transaction's items; the first transaction of a block spends nothing real.
void addTx(GCSBuilder& b, const wire::MsgTx& tx, bool isFirst) {
    if (!isFirst) {
        for (const auto& in : tx.TxIn) {
            uint8_t op[36];
            std::memcpy(op, in.PreviousOutPoint.Hash.data(), 32);
            for (int i = 0; i < 4; ++i)
                op[32 + i] = static_cast<uint8_t>(in.PreviousOutPoint.Index >> (8 * i));
            b.AddEntry(op);
        }
    }
    // PkScript holds the locking script only, so token data never enters the filter.
    for (const auto& out : tx.TxOut) {
        if (!out.PkScript.empty()) b.AddEntry(out.PkScript);
    }
}

template <class Txs>
base::Result<gcs::Filter> buildWithKey(const chainhash::Hash& keyHash, const Txs& txs,
                                       bool firstIsCoinbase) {
    GCSBuilder b = WithKeyHashPNM(keyHash, DefaultP, 0, DefaultM);
    if (auto err = b.Err()) return base::Fail(err);
    bool first = firstIsCoinbase;
    for (const auto& tx : txs) {
        addTx(b, *tx, first);
        first = false;
    }
    return b.Build();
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
    uint8_t buf[64];
    std::memcpy(buf, fh->data(), 32);
    std::memcpy(buf + 32, prevHeader.data(), 32);
    return chainhash::DoubleHashH(buf);
}

}  // namespace builder
