/*
 * Builds a complete node server from its options, starts it, stops it and waits for it to end.
 * newServer copies the global options and binds the real listener, resolver and address functions
 * into a serverParts. newServerFromOptions then makes the components in dependency order: address
 * manager, indexes, chain, fee estimator, memory pool, sync manager, miner, connection manager and
 * API servers. Components refer to each other through shared pointers, callbacks and raw pointers
 * into the server, so their lifetimes hang together. After construction the calls run Start, Stop,
 * WaitForShutdown. The fee estimator's state travels from one run to the next through the database
 * metadata.
 */
#include <algorithm>
#include <map>

#include "mining/cpuminer/cpuminer.h"
#include "netsync/pooladapter.h"
#include "peer/task.h"
#include "vornd/grpc/grpcserver.h"
#include "vornd/grpc/grpcserver_adapters.h"
#include "vornd/rpc/rpcserver.h"
#include "vornd/server/server.h"
#include "vornd/server/serveradapters.h"
#include "vornd/server/serverlisten.h"
#include "vornd/server/servershutdown.h"

namespace vornd::server {

using vornd::config::cfg;
using vornd::config::config;
using vornd::config::defaultConnectTimeout;
using vornd::config::fileExists;
using vornd::config::vorndDial;
using vornd::grpc::grpcAdapters;
using vornd::grpc::grpcComponents;
using vornd::grpc::grpcTransportOptionsFromConfig;
using vornd::grpc::newGrpcServer;
using vornd::rpc::genCertPair;
using vornd::rpc::newRPCServer;
using vornd::rpc::rpcServer;
using vornd::rpc::rpcserverConfig;
using vornd::rpc::txDescs;

namespace {

// The metadata key of the fee estimator's saved state.
constexpr std::string_view estimateFeeDatabaseKey = "estimatefee";

// The span points into the string and copies nothing, so the text behind k must outlive each use
// of the result.
base::ByteSpan keyBytes(std::string_view k) {
    return {reinterpret_cast<const uint8_t*>(k.data()), k.size()};
}

}  // namespace

// Merges by height, with an added checkpoint winning over a default one. With defaults at 10 and
// 20 and additions 20a, 15, 20b, the map holds 15 and 20b, the default 20 is skipped, and the
// result is 10, 15, 20b.
std::vector<chaincfg::Checkpoint> mergeCheckpoints(
    const std::vector<chaincfg::Checkpoint>& defaultCheckpoints,
    const std::vector<chaincfg::Checkpoint>& additional) {
    // A later added checkpoint of a height replaces an earlier one.
    std::map<int32_t, chaincfg::Checkpoint> extra;
    for (const auto& c : additional) extra.insert_or_assign(c.Height, c);
    std::vector<chaincfg::Checkpoint> out;
    out.reserve(defaultCheckpoints.size() + extra.size());
    for (const auto& c : defaultCheckpoints)
        if (!extra.contains(c.Height)) out.push_back(c);
    for (auto& [h, c] : extra) out.push_back(c);
    // The defaults that survive and the additions were appended as two runs, so the whole list has
    // to be ordered by height again. Heights from the additions are unique by now, because the map
    // holds one entry for each.
    std::sort(out.begin(), out.end(),
              [](const chaincfg::Checkpoint& a, const chaincfg::Checkpoint& b) {
                  return a.Height < b.Height;
              });
    return out;
}

namespace {

// The gRPC service's view of the server's relay.
class grpcNetManager final : public vornrpc::NetManager {
  public:
    explicit grpcNetManager(server* s) : s_(s) {}
    // The payload's static type matters: std::any gives a value back only to a reader that names
    // the exact type stored. A transaction is therefore stored as a pointer to mempool::TxDesc,
    // and anything else stays a pointer to const void. The cast is unchecked, so a caller that
    // passes InvTypeTx must really hand over a mempool::TxDesc.
    void AddRebroadcastInventory(const wire::InvVect& iv,
                                 std::shared_ptr<const void> data) override {
        std::any payload;
        if (iv.Type == wire::InvTypeTx)
            payload = std::static_pointer_cast<const mempool::TxDesc>(data);
        else
            payload = std::move(data);
        s_->AddRebroadcastInventory(iv, std::move(payload));
    }
    void AnnounceNewTransactions(
        const std::vector<std::shared_ptr<const vornrpc::TxDesc>>& txns) override {
        s_->AnnounceNewTransactions(txns);
    }

  private:
    // Borrowed, not owned: makeAPIServers passes its own server here and keeps this object in that
    // server's keep_.
    server* s_;
};

// Fits the gRPC server to the interface the server stores in gRPCServer, and shares ownership of
// it. The result of its Stop is dropped, since the interface returns nothing.
class grpcServiceOf final : public grpcService {
  public:
    explicit grpcServiceOf(std::shared_ptr<vornrpc::GrpcServer> g) : g_(std::move(g)) {}
    void Start() override { g_->Start(); }
    void Stop() override { (void)g_->Stop(); }
    void NotifyNewTransactions(const netsync::TxDescList& txns) override {
        g_->NotifyNewTransactions(txns);
    }

  private:
    std::shared_ptr<vornrpc::GrpcServer> g_;
};

// Joins the entries with single spaces inside brackets: "a" and "b" give "[a b]", and an empty
// list gives "[]".
std::string listText(const std::vector<std::string>& l) {
    std::string out = "[";
    for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ' ';
        out += l[i];
    }
    return out + "]";
}

// Closes the listeners unless the connection manager took them.
struct listenerGuard {
    std::vector<base::ListenerPtr> listeners;
    // Stays false until the connection manager exists, so an early return from construction before
    // that point closes the open sockets.
    bool taken = false;
    ~listenerGuard() {
        if (taken) return;
        for (auto& l : listeners) l->Close();
    }
};

}  // namespace

// Starts from the default flags and clears one bit for each feature turned off. With the defaults
// at 0x125, nopeerbloomfilters gives 0x121 and nocfilters gives 0x25. The change for a pruned
// chain can't be made here, because it needs the opened chain.
wire::ServiceFlag serverServices(const config& opts) {
    auto s = defaultServices;
    if (opts.nopeerbloomfilters) s = static_cast<wire::ServiceFlag>(s & ~wire::SFNodeBloom);
    if (opts.nocfilters) s = static_cast<wire::ServiceFlag>(s & ~wire::SFNodeCF);
    return s;
}

uint32_t targetOutbound(const config& opts) {
    // A negative maxpeers counts as 0. Cast directly, -1 would become 4294967295 and the minimum
    // below would ignore the limit.
    uint32_t maxPeers = opts.maxpeers > 0 ? static_cast<uint32_t>(opts.maxpeers) : 0;
    return std::min(maxPeers, opts.targetoutboundpeers);
}

// Runs the numbered steps in order, each using what earlier ones stored in s. An error return
// destroys the partly built server, and cfg is replaced only on success. opts is changed on the
// way: txindex may be turned on and fastsync off. db and params are kept as plain pointers by the
// components, so the caller must keep both alive for as long as the server.
base::Result<std::unique_ptr<server>> newServerFromOptions(
    std::shared_ptr<config> opts, const serverParts& parts,
    const std::vector<std::string>& listenAddrs, const std::vector<std::string>& agentBlacklist,
    const std::vector<std::string>& agentWhitelist, database::DB* db,
    const chaincfg::Params& params, base::ChanPtr<std::monostate> interrupt) {
    auto& log = srvrLogger();
    auto& ilog = indxLogger();

    // 1, 2: services and the address manager.
    auto services = serverServices(*opts);
    auto amgr = std::make_shared<addrmgr::AddrManager>(opts->datadir, opts->lookup);

    // 3: listeners and the node's own addresses.
    listenerGuard lg;
    std::shared_ptr<NAT> nat;
    peer::NetAddressPtr addrMe;
    if (!opts->nolisten) {
        if (!parts.initListeners) return std::unexpected(base::Errorf("no valid listen address"));
        auto r = parts.initListeners(*amgr, listenAddrs, services);
        if (!r) return std::unexpected(r.error());
        // Moved into the guard at once, so that every error return from here until the connection
        // manager is made closes them.
        lg.listeners = std::move(r->listeners);
        nat = std::move(r->nat);
        addrMe = std::move(r->addrMe);
        if (lg.listeners.empty()) return std::unexpected(base::Errorf("no valid listen address"));
    }

    // 4, 5: the record.
    if (!agentBlacklist.empty()) log.Infof("User-agent blacklist {}", listText(agentBlacklist));
    if (!agentWhitelist.empty()) log.Infof("User-agent whitelist {}", listText(agentWhitelist));
    auto s = std::make_unique<server>(opts, params, agentBlacklist, agentWhitelist);
    s->addrManager = amgr;
    s->nat = nat;
    s->addrMe = addrMe;
    s->db = db;
    s->services = services;

    // 6: indexes, in this order.
    std::vector<std::shared_ptr<indexers::Indexer>> indexes;
    if (opts->txindex || opts->addrindex) {
        // The address index depends on the transaction index, so addrindex alone switches txindex
        // on. The change is written to opts so that readers of the published options see it too.
        // The transaction index is pushed first and thus precedes the address index in the
        // manager's list.
        if (!opts->txindex) {
            ilog.Info("Transaction index enabled because it is required by the address index");
            opts->txindex = true;
        } else {
            ilog.Info("Transaction index is enabled");
        }
        s->txIndex = indexers::NewTxIndex(db);
        indexes.push_back(s->txIndex);
    }
    if (opts->addrindex) {
        ilog.Info("Address index is enabled");
        s->addrIndex = indexers::NewAddrIndex(db, params);
        indexes.push_back(s->addrIndex);
    }
    if (opts->slpindex) {
        ilog.Info("Slp index is enabled");
        indexers::SlpConfig sc;
        sc.AddrPrefix = params.SlpAddressPrefix;
        sc.StartHash = params.SlpIndexStartHash;
        sc.StartHeight = params.SlpIndexStartHeight;
        sc.MaxCacheSize = static_cast<int>(opts->slpcachemaxsize);
        sc.SlpGraphSearchEnabled = opts->slpgraphsearch;
        auto cache = indexers::InitSlpCache(opts->slpcachemaxsize);
        if (!cache) return std::unexpected(cache.error());
        s->slpIndex =
            indexers::NewSlpIndex(db, sc, std::shared_ptr<indexers::SlpCache>(std::move(*cache)));
        indexes.push_back(s->slpIndex);
    }
    // This looks at the fast sync setting as requested. Step 12 may turn it off later, but by then
    // the indexes are fixed, so a node asked to fast sync runs without this index either way.
    if (!opts->fastsync && !opts->nocfilters) {
        ilog.Info("Committed filter index is enabled");
        s->cfIndex = indexers::NewCfIndex(db, params);
        indexes.push_back(s->cfIndex);
    }
    std::shared_ptr<indexers::Manager> indexManager;
    // With no index enabled the manager stays null, and the chain is configured with none.
    if (!indexes.empty()) indexManager = indexers::NewManager(db, indexes);

    // 7, 8: checkpoints and the chain.
    std::vector<chaincfg::Checkpoint> checkpoints;
    if (!opts->nocheckpoints)
        checkpoints = mergeCheckpoints(params.Checkpoints, opts->addCheckpoints);
    blockchain::Config cc;
    cc.DB = db;
    // The option is in MiB and the chain wants bytes. The cast comes before the multiplication to
    // keep it in 64 bits: 4096 gives 4294967296, one more than 32 bits can hold.
    cc.UtxoCacheMaxSize = static_cast<uint64_t>(opts->utxocachemaxsize) * 1024 * 1024;
    cc.Interrupt = interrupt;
    cc.ChainParams = &params;
    cc.Checkpoints = std::move(checkpoints);
    cc.TimeSource = s->timeSource;
    cc.SigCache = s->sigCache;
    cc.IndexManager = indexManager;
    cc.HashCache = s->hashCache;
    cc.ExcessiveBlockSize = opts->excessiveblocksize;
    cc.Prune = opts->prune;
    cc.PruneDepth = opts->prunedepth;
    cc.ReIndexChainState = opts->reindexchainstate;
    cc.FastSync = opts->fastsync;
    cc.FastSyncDataDir = opts->datadir;
    cc.Proxy = opts->proxy;
    auto chain = blockchain::New(cc);
    if (!chain) return std::unexpected(chain.error());
    s->chain = *chain;
    // Only the opened chain can tell whether it is pruned. The full-node flag is then swapped for
    // the limited one, turning 0x125 into 0x524. This must come before the API servers and the
    // UPnP task, which read the member; the address manager's listeners were set up with the
    // earlier value.
    if (s->chain->IsPruned()) {
        s->services = static_cast<wire::ServiceFlag>((s->services & ~wire::SFNodeNetwork) |
                                                     wire::SFNodeNetworkLimited);
    }

    // 9, 10: the fee estimator, restored once from the saved state.
    s->feeEstimator = restoreFeeEstimator(db);
    // A restored estimator is usable only if it stopped at the very block the chain is at now. If
    // it was saved at height 100 and the chain opens at 101, it is discarded and a new one starts
    // from nothing. The null test comes first because there may be no saved state at all.
    if (!s->feeEstimator ||
        s->feeEstimator->LastKnownHeight() != s->chain->BestSnapshot()->Height) {
        s->feeEstimator = mempool::NewFeeEstimator(mempool::DefaultEstimateFeeMaxRollback,
                                                   mempool::DefaultEstimateFeeMinRegisteredBlocks);
    }

    // 11: the memory pool.
    mempool::Config pc;
    pc.Policy.MaxTxVersion = 2;
    pc.Policy.DisableRelayPriority = opts->norelaypriority;
    pc.Policy.AcceptNonStd = opts->relaynonstd;
    pc.Policy.FreeTxRelayLimit = opts->limitfreerelay;
    pc.Policy.MaxOrphanTxs = opts->maxorphantx;
    pc.Policy.MaxOrphanTxSize = 100000;
    pc.Policy.LimitSigChecks = true;
    pc.Policy.MinRelayTxFee = opts->minRelayTxFee;
    pc.ChainParams = &params;
    // The callbacks below copy this shared pointer, so the chain lives at least as long as the
    // pool's configuration that holds them.
    auto ch = s->chain;
    pc.FetchUtxoView = [ch](const vornutil::Tx& tx) { return ch->FetchUtxoView(tx); };
    pc.ReadUtxosAhead = [ch](const vornutil::Tx& tx) { return ch->ReadUtxosAhead(tx); };
    pc.FetchUtxoViewWith = [ch](const vornutil::Tx& tx, blockchain::UtxoReadsAhead& ahead) {
        return ch->FetchUtxoView(tx, ahead);
    };
    // Height and median time come from a single snapshot, so they describe the same block.
    // Separate calls to BestHeight and MedianTimePast could straddle a new block.
    pc.CurrentTip = [ch] {
        auto best = ch->BestSnapshot();
        return mempool::ChainTip{best, best->Height, best->MedianTime};
    };
    pc.UtxoSetChanges = [ch] { return ch->UtxoSetChanges(); };
    pc.BestHeight = [ch] { return ch->BestSnapshot()->Height; };
    pc.MedianTimePast = [ch]() -> std::chrono::system_clock::time_point {
        return ch->BestSnapshot()->MedianTime;
    };
    pc.CalcSequenceLock = [ch](const vornutil::Tx& tx, const blockchain::UtxoViewpoint& view) {
        return ch->CalcSequenceLock(tx, view, true);
    };
    pc.IsDeploymentActive = [ch](uint32_t id) { return ch->IsDeploymentActive(id); };
    pc.SigCache = s->sigCache;
    pc.HashCache = s->hashCache;
    // Left unset when the address index is off. The wrapper is made only around a real index.
    if (s->addrIndex) pc.AddrIndex = std::make_shared<poolAddrIndex>(s->addrIndex);
    pc.FeeEstimator = s->feeEstimator;
    if (auto slp = s->slpIndex) {
        // Entries the pool drops without a block leave the token index's pool view.
        pc.OnRemoveUnmined = [slp](std::span<const chainhash::Hash> h) {
            slp->RemoveMempoolTxs(h);
        };
    }
    s->txMemPool = mempool::New(std::move(pc));

    // 12: fast sync only below the last checkpoint.
    if (!s->chain->HasCheckpoints() ||
        s->chain->LatestCheckpoint()->Height < s->chain->BestSnapshot()->Height) {
        opts->fastsync = false;
    }

    // 13: the sync manager; the server outlives it, so it is handed without ownership.
    netsync::Config sc;
    // Aliasing an empty shared pointer yields one that points to the server but has no reference
    // count, so dropping it deletes nothing. An ordinary shared pointer here would delete the
    // server a second time.
    sc.PeerNotifier = std::shared_ptr<netsync::PeerNotifier>(std::shared_ptr<void>(), s.get());
    sc.Chain = s->chain;
    sc.TxMemPool = netsync::NewPoolAdapter(s->txMemPool);
    sc.ChainParams = &params;
    sc.DisableCheckpoints = opts->nocheckpoints;
    sc.MaxPeers = opts->maxpeers;
    sc.FeeEstimator = s->feeEstimator;
    sc.MinSyncPeerNetworkSpeed = opts->minsyncpeernetworkspeed;
    sc.FastSyncMode = opts->fastsync;
    sc.RegTestSyncAnyHost = opts->regtestanyhost;
    auto sm = netsync::SyncManager::New(sc);
    // From here on an error return also tears down the sync manager once it is stored, along with
    // the chain and pool it uses.
    if (!sm) return std::unexpected(sm.error());
    s->syncManager = std::move(*sm);

    // 14-16: the template generator, the miner and the coinbase flags.
    // The generator keeps a reference to its policy, so the two live in one block
    // and the generator goes first.
    struct generatorWithPolicy {
        mining::Policy policy;
        std::shared_ptr<mining::BlkTmplGenerator> gen;
    };
    auto gp = std::make_shared<generatorWithPolicy>();
    mining::Policy& mp = gp->policy;
    mp.BlockMinSize = opts->blockminsize;
    mp.BlockMaxSize = opts->blockmaxsize;
    mp.BlockPrioritySize = opts->blockprioritysize;
    mp.TxMinFreeFee = opts->minRelayTxFee;
    gp->gen = mining::NewBlkTmplGenerator(mp, params, s->txMemPool, s->chain, s->timeSource,
                                          s->sigCache, s->hashCache);
    // Points at the generator but shares ownership of the whole block. The policy therefore lives
    // until the last holder of the generator lets go, even if the server has dropped its own copy.
    s->blkTmplGenerator = std::shared_ptr<mining::BlkTmplGenerator>(gp, gp->gen.get());
    {
        cpuminer::Config mc;
        mc.ChainParams = &params;
        mc.BlockTemplateGenerator = s->blkTmplGenerator;
        mc.MiningAddrs = opts->miningAddrs;
        // The miner's callbacks use raw pointers because the server owns both the miner and the
        // sync manager. Returning the unique pointer moves only the handle, so the server's
        // address captured below stays valid.
        netsync::SyncManager* smp = s->syncManager.get();
        mc.ProcessBlock = [smp](std::shared_ptr<vornutil::Block> b, blockchain::BehaviorFlags f) {
            return smp->ProcessBlock(std::move(b), f);
        };
        server* sp = s.get();
        mc.ConnectedCount = [sp] { return sp->ConnectedCount(); };
        mc.IsCurrent = [smp] { return smp->IsCurrent(); };
        mc.Quit = s->quit;
        s->cpuMiner = std::make_shared<cpuminer::CPUMiner>(std::move(mc));
    }
    // A process-wide variable, not a member: it applies to every server in the process, and the
    // last one constructed sets it.
    mining::CoinbaseFlags = opts->cbflags;

    // 17, 18: automatic outbound addresses and the connection manager.
    connmgr::Config cmc;
    // On the test and simulation networks, or when peers are named with connect, no address source
    // is installed, so the connection manager isn't given addresses to pick outbound peers from.
    const bool noAuto =
        params.Net == wire::TestNet || params.Net == wire::SimNet || !opts->connect.empty();
    if (!noAuto && parts.newAddress) {
        server* sp = s.get();
        cmc.GetNewAddress = [sp, f = parts.newAddress] { return f(*sp); };
    }
    // Copied rather than moved, so the guard can still close the listeners if making the
    // connection manager fails. Only after success does setting taken hand over that duty.
    cmc.Listeners = lg.listeners;
    {
        server* sp = s.get();
        cmc.OnAccept = [sp](base::ConnPtr conn) { sp->inboundPeerConnected(std::move(conn)); };
        cmc.OnConnection = [sp](connmgr::ConnReqPtr c, base::ConnPtr conn) {
            sp->outboundPeerConnected(std::move(c), std::move(conn));
        };
    }
    cmc.RetryDuration = connectionRetryInterval;
    cmc.TargetOutbound = targetOutbound(*opts);
    // Holds the options by shared pointer, so they stay valid while the connection manager keeps
    // this callback. A dial function set in the options takes precedence over vorndDial.
    cmc.Dial = [opts](const connmgr::AddrPtr& a) -> base::Result<base::ConnPtr> {
        if (opts->dial) return opts->dial(a->Network(), a->String(), defaultConnectTimeout);
        return vorndDial(a->Network(), a->String());
    };
    auto cm = connmgr::ConnManager::New(std::move(cmc));
    if (!cm) return std::unexpected(cm.error());
    s->connManager = std::move(*cm);
    lg.taken = true;
    s->addrStringToNetAddr = parts.addrStringToNetAddr;

    // 19: permanent peers; dialled once the peer handler has started the manager.
    const auto& permanent = !opts->connect.empty() ? opts->connect : opts->addpeer;
    // When connect is given, addpeer is ignored entirely. A missing resolver is an error only if
    // there is an address to resolve, and a single address that fails to resolve fails the
    // construction.
    for (const auto& addr : permanent) {
        if (!parts.addrStringToNetAddr) return std::unexpected(base::Errorf("no address resolver"));
        auto na = parts.addrStringToNetAddr(addr);
        if (!na) return std::unexpected(na.error());
        s->permanentReqs.push_back(std::make_shared<connmgr::ConnReq>(*na, true));
    }

    // 20: the API servers.
    if (!opts->norpc) {
        // Last, because the API servers take raw pointers to the components made above, and those
        // that are off must already be known to be null.
        if (auto err = s->makeAPIServers(parts)) return std::unexpected(err);
    }

    // Later readers of the options see the settings construction changed.
    cfg = opts;
    return s;
}

// The callbacks it builds use the same options record the server gets, so they see the settings
// construction changes, which a second copy would not show.
base::Result<std::unique_ptr<server>> newServer(const std::vector<std::string>& listenAddrs,
                                                const std::vector<std::string>& agentBlacklist,
                                                const std::vector<std::string>& agentWhitelist,
                                                database::DB* db, const chaincfg::Params& params,
                                                base::ChanPtr<std::monostate> interrupt) {
    // One record for the parts and the server; construction publishes it as cfg.
    auto opts = std::make_shared<config>(*cfg);
    // Taken before opts is moved away at the end, when opts itself becomes empty. The callbacks
    // borrow the record through this pointer and don't keep it alive.
    const config* o = opts.get();
    serverParts parts;
    parts.initListeners = [o, &params](addrmgr::AddrManager& amgr,
                                       const std::vector<std::string>& addrs,
                                       wire::ServiceFlag services) -> base::Result<listenResult> {
        auto r = initListeners(amgr, addrs, services, *o, params);
        if (!r) return std::unexpected(r.error());
        return listenResult{std::move(r->listeners), std::move(r->nat), std::move(r->addrMe)};
    };
    parts.addrStringToNetAddr = [o](std::string_view a) { return addrStringToNetAddr(a, *o); };
    // The server doesn't exist yet when this is made, so it comes in as an argument.
    // newServerFromOptions binds the finished object's address when it sets up the connection
    // manager.
    parts.newAddress = [o, &params](server& s) {
        return newAddress(
            *s.addrManager, [&s](const std::string& key) { return s.OutboundGroupCount(key); },
            params, *o);
    };
    parts.setupRPCListeners = [o] { return setupRPCListeners(*o); };
    parts.shutdownRequests = shutdownRequestChannel();
    return newServerFromOptions(std::move(opts), parts, listenAddrs, agentBlacklist, agentWhitelist,
                                db, params, std::move(interrupt));
}

// Returns null when there is no database, no saved state or a state that can't be rebuilt; the
// caller answers each of these with a new estimator. A second start without a save in between
// finds nothing.
std::shared_ptr<mempool::FeeEstimator> restoreFeeEstimator(database::DB* db) {
    std::shared_ptr<mempool::FeeEstimator> fe;
    if (!db) return fe;
    // The state is good for one start only: it is deleted whatever the rebuild says.
    (void)db->Update([&](database::Tx& tx) -> base::Error {
        auto* meta = tx.Metadata();
        auto v = meta->Get(keyBytes(estimateFeeDatabaseKey));
        // Two levels can be empty: the read may fail, or it may succeed and find no such key. Both
        // leave fe null and delete nothing.
        if (!v || !*v) return {};
        (void)meta->Delete(keyBytes(estimateFeeDatabaseKey));
        auto r = mempool::RestoreFeeEstimator(**v);
        if (!r) {
            peerLogger().Errorf("Failed to restore fee estimator {}", r.error());
        } else {
            fe = *r;
        }
        // Success even when the rebuild failed, so that the deletion goes through. A bad state is
        // thus dropped now and not met again at the next start.
        return {};
    });
    return fe;
}

// Makes the JSON-RPC server, then the optional gRPC service, then the task that passes on a stop
// command. Nothing serves yet; startAPIServers does that. It needs the chain, pool, sync manager
// and miner in place, and an error from it fails the whole construction.
base::Error server::makeAPIServers(const serverParts& parts) {
    if (!parts.setupRPCListeners) return base::Errorf("RPCS: No valid listen address");
    auto ls = parts.setupRPCListeners();
    if (!ls) return ls.error();
    if (ls->empty()) return base::Errorf("RPCS: No valid listen address");
    rpcserverConfig rc;
    rc.Listeners = std::move(*ls);
    rc.StartupTime = startupTime;
    rc.ConnMgr = std::make_shared<rpcConnManager>(this);
    rc.AddrMgr = addrManager.get();
    rc.SyncMgr = std::make_shared<rpcSyncMgr>(this, syncManager.get());
    rc.TimeSource = timeSource;
    rc.Chain = chain.get();
    rc.ChainParams = chainParams;
    rc.DB = db;
    auto pool = std::make_shared<rpcTxPool>(txMemPool);
    // The RPC configuration takes only a raw pointer, so keep_ holds the adapter for the server's
    // lifetime. Without it the adapter would be destroyed on return and leave the pointer
    // dangling. The index adapters below are kept for the same reason, and a disabled index gets
    // none.
    keep_.push_back(pool);
    rc.TxMemPool = pool.get();
    if (txIndex) {
        auto a = std::make_shared<rpcTxIndex>(txIndex);
        keep_.push_back(a);
        rc.TxIndex = a.get();
    }
    if (addrIndex) {
        auto a = std::make_shared<rpcAddrIndex>(addrIndex);
        keep_.push_back(a);
        rc.AddrIndex = a.get();
    }
    if (cfIndex) {
        auto a = std::make_shared<rpcCfIndex>(cfIndex);
        keep_.push_back(a);
        rc.CfIndex = a.get();
    }
    rc.FeeEstimator = feeEstimator.get();
    rc.Generator = blkTmplGenerator.get();
    rc.CPUMiner = cpuMiner.get();
    rc.Services = services;
    // cfg is read before newServerFromOptions publishes its own record. The values agree because
    // newServer copied that record from cfg, and construction changes only txindex and fastsync in
    // it.
    rc.RPCAuthTimeout = cfg->rpcauthtimeout;
    rc.AnnounceNewTransactions = [this](const txDescs& txns) {
        AnnounceNewTransactions(netsync::TxDescList(txns.begin(), txns.end()));
    };
    auto r = newRPCServer(std::move(rc));
    if (!r) return r.error();
    rpcServer = std::move(*r);

    // gRPC: its listen addresses must parse even when the service then has none.
    if (auto pl = parseListeners(cfg->grpclisten); !pl)
        return base::Errorf("gRPC listener: {}", pl.error());
    // gRPC always speaks TLS; with notls the JSON-RPC listeners made no pair for it.
    if (!cfg->grpclisten.empty() && !fileExists(cfg->rpckey) && !fileExists(cfg->rpccert)) {
        if (auto err = genCertPair(cfg->rpccert, cfg->rpckey, cfg->externalip))
            return base::Errorf("gRPC listener {}: {}", cfg->grpclisten.front(), err);
    }
    // The components are matched by position, so their order must follow the declaration of
    // grpcComponents. Indexes that are off arrive as null pointers.
    auto adapters = std::make_shared<grpcAdapters>(grpcComponents{chain.get(), txMemPool.get(), db,
                                                                  txIndex.get(), addrIndex.get(),
                                                                  cfIndex.get(), slpIndex.get()});
    vornrpc::GrpcServerConfig g;
    adapters->Fill(&g);
    g.ChainParams = chainParams;
    g.TimeSource = timeSource;
    auto nm = std::make_shared<grpcNetManager>(this);
    auto gs = newGrpcServer(grpcTransportOptionsFromConfig(*cfg), std::move(g), nm.get());
    if (!gs) return gs.error();
    // A null server with no error means there is no gRPC service to run. gRPCServer then stays
    // empty, and the adapters are released on return instead of being kept.
    if (*gs) {
        keep_.push_back(adapters);
        keep_.push_back(nm);
        gRPCServer = std::make_unique<grpcServiceOf>(std::move(*gs));
    }

    // The stop command asks the interrupt listener for the shut-down.
    auto req = rpcServer->RequestedProcessShutdown();
    // Waits for either a stop request or quit. The inner send also watches quit, so the task can
    // still end if nobody takes the request from the channel.
    goTask([this, req, shutdownRequests = parts.shutdownRequests] {
        base::Select()
            .Recv(
                req,
                [&] { base::Select().Send(shutdownRequests, std::monostate{}).Recv(quit).Wait(); })
            .Recv(quit)
            .Wait();
    });
    return {};
}

void server::Start() {
    // fetch_add returns the old count: the first call computes 0 + 1 and goes on, the second 1 + 1
    // and returns. Starting is thus done once, even with concurrent callers.
    if (started.fetch_add(1) + 1 != 1) return;
    srvrLogger().Trace("Starting server");
    // Counted before the task is launched. Otherwise a WaitForShutdown that runs right away could
    // find the count at zero and return too early.
    wg.Add(1);
    goTask([this] { peerHandler(); });
    // Each waits inside Connect until the peer handler has started the manager.
    for (const auto& req : permanentReqs)
        if (connManager) goTask([this, req] { connManager->Connect(req); });
    if (nat && addrManager) {
        wg.Add(1);
        goTask([this] { upnpUpdateThread(*nat, *addrManager, services, quit, wg); });
    }
    // Rebroadcasting runs only together with the API servers; with norpc neither is started.
    if (!cfg->norpc) {
        wg.Add(1);
        goTask([this] { rebroadcastHandler(); });
        startAPIServers();
    }
    startMiner();
}

// Winds down in a set order: mining ends first, then the API servers, then the estimator is saved,
// and only then is quit closed. It doesn't wait for the tasks to finish, which is the job of
// WaitForShutdown. A repeated call returns success at once, possibly while the first is still at
// work.
base::Error server::Stop() {
    auto& log = srvrLogger();
    if (shutdown.fetch_add(1) + 1 != 1) {
        log.Info("Server is already in the process of shutting down");
        return {};
    }
    log.Warn("Server shutting down");
    log.Info("Stopping: cpuMiner");
    stopMiner();
    log.Info("Stopped: cpuMiner");
    if (!cfg->norpc) stopAPIServers();
    log.Info("Saving fee estimate to database");
    saveFeeEstimator();
    log.Info("Fee estimate save complete");
    // Closing wakes every task waiting on this channel, where a single send would wake only one.
    // The miner was given the same channel.
    quit->Close();
    return {};
}

// Either server may be absent: both with norpc, and gRPC alone when none was configured.
void server::startAPIServers() {
    if (rpcServer) rpcServer->Start();
    if (gRPCServer) gRPCServer->Start();
}

void server::stopAPIServers() {
    auto& log = srvrLogger();
    log.Info("Stopping: rpcServer");
    if (rpcServer) (void)rpcServer->Stop();
    log.Info("Stopped: rpcServer");
    if (gRPCServer) {
        log.Info("Stopping: grpcServer");
        gRPCServer->Stop();
        log.Info("Stopped: grpcServer");
    }
}

// Writes under the key that restoreFeeEstimator reads and deletes. The database must still be
// open, so the owner closes it only after Stop. The result of the write is dropped; without a
// saved state the next start begins with a new estimator.
void server::saveFeeEstimator() {
    if (!db || !feeEstimator) return;
    auto state = feeEstimator->Save();
    (void)db->Update([&](database::Tx& tx) -> base::Error {
        return tx.Metadata()->Put(keyBytes(estimateFeeDatabaseKey), state);
    });
}

// The option decides only whether mining begins by itself. The miner exists regardless, since the
// RPC server is given a pointer to it.
void server::startMiner() {
    if (cfg->generate && cpuMiner) cpuMiner->Start();
}

// Doesn't look at the generate option, because the miner can also be used without it, for example
// through GenerateNBlocks.
void server::stopMiner() {
    if (cpuMiner) cpuMiner->Stop();
}

// Call it after Stop: the counted tasks are told to end by quit. The second wait covers tasks the
// group doesn't count and is bounded at 10 seconds; its result is ignored, so shutdown goes on
// even if some are still running.
void server::WaitForShutdown() {
    srvrLogger().Info("Waiting for server waitgroup to complete");
    wg.Wait();
    // Disconnected peers' threads end a moment after the handler saw them go.
    (void)peer::WaitForAllTasks(std::chrono::seconds(10));
    srvrLogger().Info("Server waitgroup completed");
}

}  // namespace vornd::server
