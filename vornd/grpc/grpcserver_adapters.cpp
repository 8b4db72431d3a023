/*
 * Puts the node's chain, transaction pool and indexes behind the abstract interfaces that the gRPC
 * service calls. The constructor wraps whichever components exist, and Fill hands the service
 * plain pointers to the wrappers; from then on a service call passes through a virtual method
 * straight to the wrapped object. Where a lookup needs the database, the wrapper runs it inside a
 * View transaction, moves the result out of the callback and turns the callback's error into a
 * failed Result. The wrappers hold references and add no locks or caches, so the components must
 * outlive them and thread safety is whatever the components give.
 */
#include "vornd/grpc/grpcserver_adapters.h"

#include "blockchain/chain.h"
#include "blockchain/indexers/addrindex.h"
#include "blockchain/indexers/cfindex.h"
#include "blockchain/indexers/slpindex.h"
#include "blockchain/indexers/txindex.h"
#include "mempool/mempool.h"

namespace vornd::grpc {

namespace {

// Forwards to the block chain without changing arguments or results, except in FetchSpendJournal,
// which has to convert between two types of spent output.
class chainAdapter final : public vornrpc::Chain {
  public:
    explicit chainAdapter(blockchain::BlockChain& c) : c_(c) {}
    void Subscribe(blockchain::NotificationCallback cb) override { c_.Subscribe(std::move(cb)); }
    std::shared_ptr<const blockchain::BestState> BestSnapshot() override {
        return c_.BestSnapshot();
    }
    bool MainChainHasBlock(const chainhash::Hash& h) override { return c_.MainChainHasBlock(h); }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHash(const chainhash::Hash& h) override {
        return c_.BlockByHash(h);
    }
    base::Result<std::shared_ptr<vornutil::Block>> BlockByHeight(int32_t h) override {
        return c_.BlockByHeight(h);
    }
    base::Result<chainhash::Hash> BlockHashByHeight(int32_t h) override {
        return c_.BlockHashByHeight(h);
    }
    base::Result<int32_t> BlockHeightByHash(const chainhash::Hash& h) override {
        return c_.BlockHeightByHash(h);
    }
    base::Result<wire::BlockHeader> HeaderByHeight(int32_t h) override {
        return c_.HeaderByHeight(h);
    }
    base::Result<wire::BlockHeader> HeaderByHash(const chainhash::Hash& h) override {
        return c_.HeaderByHash(h);
    }
    base::Result<std::chrono::sys_seconds> MedianTimeByHash(const chainhash::Hash& h) override {
        return c_.MedianTimeByHash(h);
    }
    std::vector<wire::BlockHeader> LocateHeaders(const std::vector<chainhash::Hash>& locator,
                                                 const chainhash::Hash& stop) override {
        return c_.LocateHeaders(locator, stop);
    }
    base::Result<std::vector<vornrpc::SpentTxOut>> FetchSpendJournal(
        const vornutil::Block& block) override {
        // The chain's journal entries are rebuilt as the service's own type, in the same order and
        // number, so an index into the journal stays valid for the returned vector.
        auto j = c_.FetchSpendJournal(block);
        if (!j) return std::unexpected(j.error());
        std::vector<vornrpc::SpentTxOut> out;
        out.reserve(j->size());
        // The journal is a local result nobody else reads, so its scripts can be moved out and not
        // copied; the entries must not be used after this loop.
        for (auto& s : *j) out.push_back({s.Amount, std::move(s.PkScript)});
        return out;
    }
    base::Result<blockchain::UtxoEntryRef> FetchUtxoEntry(const wire::OutPoint& op) override {
        return c_.FetchUtxoEntry(op);
    }
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) override {
        return c_.FetchUtxoView(tx);
    }

  private:
    blockchain::BlockChain& c_;
};

// Forwards to the pool. The descriptors come back as shared pointers to const, so a caller can
// keep one after the pool has dropped the transaction.
class poolAdapter final : public vornrpc::TxPool {
  public:
    explicit poolAdapter(mempool::TxPool& p) : p_(p) {}
    base::Result<std::vector<std::shared_ptr<const vornrpc::TxDesc>>> ProcessTransaction(
        std::shared_ptr<vornutil::Tx> tx, bool allowOrphan, bool rateLimit, uint64_t tag) override {
        return p_.ProcessTransaction(tx, allowOrphan, rateLimit, tag);
    }
    void RemoveTransaction(const std::shared_ptr<vornutil::Tx>& tx, bool redeemers) override {
        // The interface passes a shared pointer but the pool takes a reference, so tx must not be
        // null here.
        p_.RemoveTransaction(*tx, redeemers);
    }
    int Count() override { return p_.Count(); }
    std::vector<std::shared_ptr<const vornrpc::TxDesc>> TxDescs() override { return p_.TxDescs(); }
    std::vector<std::shared_ptr<const mining::TxDesc>> MiningDescs() override {
        return p_.MiningDescs();
    }
    base::Result<std::shared_ptr<const vornrpc::TxDesc>> FetchTxDesc(
        const chainhash::Hash& h) override {
        return p_.FetchTxDesc(h);
    }
    base::Result<std::shared_ptr<vornutil::Tx>> FetchTransaction(
        const chainhash::Hash& h) override {
        return p_.FetchTransaction(h);
    }
    bool HaveTransaction(const chainhash::Hash& h) override { return p_.HaveTransaction(h); }
    std::shared_ptr<vornutil::Tx> CheckSpend(const wire::OutPoint& op) override {
        return p_.CheckSpend(op);
    }
    base::Result<blockchain::UtxoViewpoint> FetchInputUtxos(const vornutil::Tx& tx) override {
        return p_.FetchInputUtxos(tx);
    }
    base::Result<blockchain::UtxoViewpoint> FetchUtxoView(const vornutil::Tx& tx) override {
        return p_.FetchUtxoView(tx);
    }

  private:
    mempool::TxPool& p_;
};

// Reads one region of a stored block. The bytes leave the callback through out, which is set only
// when the read succeeded; an error returned by the callback comes back from View and becomes the
// failed Result.
base::Result<base::Bytes> fetchRegion(database::DB& db, const database::BlockRegion& region) {
    base::Bytes out;
    auto err = db.View([&](database::Tx& dbTx) -> base::Error {
        auto b = dbTx.FetchBlockRegion(region);
        if (!b) return b.error();
        out = std::move(*b);
        return {};
    });
    if (err) return std::unexpected(err);
    return out;
}

// Serves a transaction lookup in two steps: TxBlockRegion asks the index where the transaction
// lies, and FetchBlockRegion reads those bytes from the database. The steps do not share a
// transaction.
class txIndexAdapter final : public vornrpc::TxIndex {
  public:
    txIndexAdapter(indexers::TxIndex& idx, database::DB& db) : idx_(idx), db_(db) {}
    base::Result<std::optional<database::BlockRegion>> TxBlockRegion(
        const chainhash::Hash& h) override {
        return idx_.TxBlockRegion(h);
    }
    base::Result<base::Bytes> FetchBlockRegion(const database::BlockRegion& region) override {
        return fetchRegion(db_, region);
    }

  private:
    indexers::TxIndex& idx_;
    database::DB& db_;
};

class addrIndexAdapter final : public vornrpc::AddrIndex {
  public:
    addrIndexAdapter(indexers::AddrIndex& idx, database::DB& db) : idx_(idx), db_(db) {}
    base::Result<std::vector<database::BlockRegion>> TxRegionsForAddress(
        const vornutil::Address& addr, uint32_t skip, uint32_t count) override {
        // The index needs an open database transaction, so the lookup runs inside View and its
        // regions are moved out before the callback ends. Only the regions of the index's answer
        // are passed on.
        std::vector<database::BlockRegion> out;
        auto err = db_.View([&](database::Tx& dbTx) -> base::Error {
            auto e = idx_.TxRegionsForAddress(dbTx, addr, skip, count, true);
            if (!e) return e.error();
            out = std::move(e->regions);
            return {};
        });
        if (err) return std::unexpected(err);
        return out;
    }
    base::Result<std::vector<base::Bytes>> FetchBlockRegions(
        std::span<const database::BlockRegion> regions) override {
        // One transaction covers the whole batch, and a failure yields the error alone, never a
        // partly filled list.
        std::vector<base::Bytes> out;
        auto err = db_.View([&](database::Tx& dbTx) -> base::Error {
            auto b = dbTx.FetchBlockRegions(regions);
            if (!b) return b.error();
            out = std::move(*b);
            return {};
        });
        if (err) return std::unexpected(err);
        return out;
    }
    std::vector<std::shared_ptr<vornutil::Tx>> UnconfirmedTxnsForAddress(
        const vornutil::Address& addr) override {
        return idx_.UnconfirmedTxnsForAddress(addr);
    }

  private:
    indexers::AddrIndex& idx_;
    database::DB& db_;
};

class cfIndexAdapter final : public vornrpc::CfIndex {
  public:
    explicit cfIndexAdapter(indexers::CfIndex& idx) : idx_(idx) {}
    base::Result<base::Bytes> FilterByBlockHash(const chainhash::Hash& h,
                                                uint8_t filterType) override {
        // The interface carries the filter type as a plain byte so that it need not know the wire
        // enum. The cast checks no range; the number reaches the index as given.
        return idx_.FilterByBlockHash(h, static_cast<wire::FilterType>(filterType));
    }

  private:
    indexers::CfIndex& idx_;
};

// Translates between the service's and the index's own versions of the token structs, and supplies
// the database transaction that the index's lookups take.
class slpIndexAdapter final : public vornrpc::SlpIndex {
  public:
    slpIndexAdapter(indexers::SlpIndex& idx, database::DB& db) : idx_(idx), db_(db) {}
    base::Result<vornrpc::SlpTxEntry> GetSlpIndexEntry(const chainhash::Hash& h) override {
        vornrpc::SlpTxEntry out;
        auto err = db_.View([&](database::Tx& dbTx) -> base::Error {
            auto e = idx_.GetSlpIndexEntry(dbTx, h);
            if (!e) return e.error();
            // The braces fill the members by position, so this list must follow the order in which
            // the service's SlpTxEntry declares them.
            out = {e->TokenID, e->TokenIDHash, e->SlpVersionType, std::move(e->SlpOpReturn)};
            return {};
        });
        if (err) return std::unexpected(err);
        return out;
    }
    base::Result<vornrpc::TokenMetadata> GetTokenMetadata(
        const vornrpc::SlpTxEntry& entry) override {
        // The reverse translation. The entry is const and stays the caller's, so the script is
        // copied here, not moved.
        indexers::SlpTxEntry e{entry.TokenID, entry.TokenIDHash, entry.SlpVersionType,
                               entry.SlpOpReturn};
        vornrpc::TokenMetadata out;
        auto err = db_.View([&](database::Tx& dbTx) -> base::Error {
            auto md = idx_.GetTokenMetadata(dbTx, e);
            if (!md) return md.error();
            // The token ID comes from the entry that was asked about; the other fields come from
            // the index's answer.
            out.TokenID = e.TokenID;
            out.SlpVersion = md->SlpVersion;
            out.NftGroupID = md->NftGroupID;
            out.MintBatonHash = md->MintBatonHash;
            out.MintBatonVout = md->MintBatonVout;
            return {};
        });
        if (err) return std::unexpected(err);
        return out;
    }
    bool GraphSearchEnabled() const override { return idx_.GraphSearchEnabled(); }
    base::Result<std::shared_ptr<slpgraphsearch::Db>> GetGraphSearchDb() override {
        auto st = idx_.GetGraphSearchDb();
        if (st.Err) return std::unexpected(st.Err);
        // A state with neither an error nor a database becomes an error too, so a successful
        // result holds a pointer that is not null.
        if (!st.Db) return std::unexpected(base::Errorf("slp graph search is not loaded"));
        return st.Db;
    }
    base::Result<bool> AddPotentialSlpEntries(const wire::MsgTx& tx) override {
        // The verdict and a failure travel apart: false in a successful Result is the index's
        // answer, while a database or index error is returned as the error.
        bool valid = false;
        auto err = db_.View([&](database::Tx& dbTx) -> base::Error {
            auto v = idx_.AddPotentialSlpEntries(dbTx, tx);
            if (!v) return v.error();
            valid = *v;
            return {};
        });
        if (err) return std::unexpected(err);
        return valid;
    }
    void LoadSlpGraphSearchDb(const FetchTxnFunc& fetch, base::WaitGroup* initWg,
                              const std::atomic<int32_t>* interrupt) override {
        // The wait group and the interrupt flag are handed on as bare pointers, so they have to
        // live as long as the index uses them.
        idx_.LoadSlpGraphSearchDb(fetch, initWg, interrupt);
    }
    void AddGraphSearchTxn(const wire::MsgTx& tx) override { idx_.AddGraphSearchTxn(tx); }

  private:
    indexers::SlpIndex& idx_;
    database::DB& db_;
};

}  // namespace

grpcAdapters::grpcAdapters(const grpcComponents& c) : db_(c.DB) {
    // A missing component leaves its pointer null. The transaction, address and token indexes also
    // need the database, so without one they stay null even if the index itself was given; the
    // filter index does not.
    if (c.Chain) chain_ = std::make_unique<chainAdapter>(*c.Chain);
    if (c.TxPool) pool_ = std::make_unique<poolAdapter>(*c.TxPool);
    if (c.TxIndex && c.DB) txIndex_ = std::make_unique<txIndexAdapter>(*c.TxIndex, *c.DB);
    if (c.AddrIndex && c.DB) addrIndex_ = std::make_unique<addrIndexAdapter>(*c.AddrIndex, *c.DB);
    if (c.CfIndex) cfIndex_ = std::make_unique<cfIndexAdapter>(*c.CfIndex);
    if (c.SlpIndex && c.DB) slpIndex_ = std::make_unique<slpIndexAdapter>(*c.SlpIndex, *c.DB);
}

grpcAdapters::~grpcAdapters() = default;

void grpcAdapters::Fill(vornrpc::GrpcServerConfig* cfg) const {
    // Hands out borrowed pointers and overwrites whatever these members held. With the address
    // index off, for instance, cfg->AddrIndex becomes null, which is how the service can tell that
    // it is missing.
    cfg->Chain = chain_.get();
    cfg->TxMemPool = pool_.get();
    cfg->DB = db_;
    cfg->TxIndex = txIndex_.get();
    cfg->AddrIndex = addrIndex_.get();
    cfg->CfIndex = cfIndex_.get();
    cfg->SlpIndex = slpIndex_.get();
}

}  // namespace vornd::grpc
