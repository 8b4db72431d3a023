// The node's chain, pool and indexes as the gRPC service reads them.
#pragma once

#include <memory>

#include "vornrpc/interfaces.h"
#include "vornrpc/server.h"

namespace blockchain {
class BlockChain;
}
namespace indexers {
class TxIndex;
class AddrIndex;
class CfIndex;
class SlpIndex;
}  // namespace indexers
namespace mempool {
class TxPool;
}

namespace vornd::grpc {

// The node's components; an index is null when its option is off.
struct grpcComponents {
    blockchain::BlockChain* Chain = nullptr;
    mempool::TxPool* TxPool = nullptr;
    database::DB* DB = nullptr;
    indexers::TxIndex* TxIndex = nullptr;
    indexers::AddrIndex* AddrIndex = nullptr;
    indexers::CfIndex* CfIndex = nullptr;
    indexers::SlpIndex* SlpIndex = nullptr;
};

// Owns one adapter per component; it must outlive the service it is given to.
class grpcAdapters {
  public:
    explicit grpcAdapters(const grpcComponents& c);
    ~grpcAdapters();
    grpcAdapters(const grpcAdapters&) = delete;
    grpcAdapters& operator=(const grpcAdapters&) = delete;

    // Sets the chain, pool, database and index members of cfg.
    void Fill(vornrpc::GrpcServerConfig* cfg) const;

  private:
    database::DB* db_;
    std::unique_ptr<vornrpc::Chain> chain_;
    std::unique_ptr<vornrpc::TxPool> pool_;
    std::unique_ptr<vornrpc::TxIndex> txIndex_;
    std::unique_ptr<vornrpc::AddrIndex> addrIndex_;
    std::unique_ptr<vornrpc::CfIndex> cfIndex_;
    std::unique_ptr<vornrpc::SlpIndex> slpIndex_;
};

}  // namespace vornd::grpc
