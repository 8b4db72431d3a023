// The queries of the node as a whole: pool size and contents, the chain's tip.
#include "vornrpc/marshal.h"
#include "vornrpc/server.h"

namespace vornrpc {

// The network is matched by the text of chainParams->Name, and an unlisted name returns INTERNAL
// before any field of resp is written. A new network needs a branch here and an enum value in the
// API.
grpc::Status GrpcServer::GetBlockchainInfo(const CallContext&, const pb::GetBlockchainInfoRequest&,
                                           pb::GetBlockchainInfoResponse* resp) {
    // Height, hash, bits and median time all come from this one snapshot, so the reply describes a
    // single tip even if the chain moves on meanwhile.
    auto best = chain->BestSnapshot();
    using R = pb::GetBlockchainInfoResponse;
    const std::string& name = chainParams->Name;
    R::BitcoinNet net;
    if (name == "mainnet")
        net = R::MAINNET;
    else if (name == "testnet3")
        net = R::TESTNET3;
    else if (name == "testnet4")
        net = R::TESTNET4;
    else if (name == "regtest")
        net = R::REGTEST;
    else if (name == "simnet")
        net = R::SIMNET;
    else
        return grpc::Status(grpc::StatusCode::INTERNAL, "unknown network parameters");
    resp->set_bitcoin_net(net);
    resp->set_best_height(best->Height);
    resp->set_best_block_hash(std::string(reinterpret_cast<const char*>(best->Hash.data()), 32));
    resp->set_difficulty(getDifficultyRatio(best->Bits, *chainParams));
    resp->set_median_time(best->MedianTime.time_since_epoch().count());
    resp->set_tx_index(txIndex != nullptr);
    resp->set_addr_index(addrIndex != nullptr);
    resp->set_slp_index(slpIndex != nullptr);
    // The null test comes first because GraphSearchEnabled is a call through the same pointer.
    resp->set_slp_graphsearch(slpIndex != nullptr && slpIndex->GraphSearchEnabled());
    return grpc::Status::OK;
}

}  // namespace vornrpc
