// Methods whose node components are not built yet answer 12 until they are.
#include <fmt/format.h>

#include "vornrpc/server.h"

namespace vornrpc {

// The parameters are unnamed because nothing is read, and the response stays untouched. For
// GetMempool, ## forms pb::GetMempoolRequest and pb::GetMempoolResponse, and #Name gives "method
// GetMempool not implemented".
#define VORNRPC_PENDING(Name)                                                                     \
    grpc::Status GrpcServer::Name(const CallContext&, const pb::Name##Request&,                   \
                                  pb::Name##Response*) {                                          \
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #Name " not implemented"); \
    }

// A name listed here needs its declaration from VORNRPC_UNARY_METHODS. Once a method gets a real
// body elsewhere, its line must go, or the program defines it twice.
VORNRPC_PENDING(GetMempoolInfo)
VORNRPC_PENDING(GetMempool)
VORNRPC_PENDING(GetTransaction)
VORNRPC_PENDING(GetRawTransaction)
VORNRPC_PENDING(GetAddressTransactions)
VORNRPC_PENDING(GetRawAddressTransactions)
VORNRPC_PENDING(GetAddressUnspentOutputs)
VORNRPC_PENDING(GetUnspentOutput)
VORNRPC_PENDING(GetMerkleProof)
VORNRPC_PENDING(GetSlpTokenMetadata)
VORNRPC_PENDING(GetSlpParsedScript)
VORNRPC_PENDING(GetSlpTrustedValidation)
VORNRPC_PENDING(GetSlpGraphSearch)

}  // namespace vornrpc
