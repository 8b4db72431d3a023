// The gRPC tests' certificate pair.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vornutil/certgen.h"

namespace vornd::grpc::internal {

// One certificate pair for the whole test binary, in a temporary directory.
struct certFiles {
    std::string dir, cert, key, pem;
    certFiles() {
        // The process id in the name keeps test binaries that run at the same time out of each
        // other's directory.
        dir =
            (std::filesystem::temp_directory_path() / fmt::format("grpcserver_test_{}", ::getpid()))
                .string();
        std::filesystem::create_directories(dir);
        auto pair = vornutil::NewTLSCertPair(
            "vornd test", std::chrono::system_clock::now() + std::chrono::hours(24), {});
        if (!pair) std::abort();
        cert = dir + "/rpc.cert";
        key = dir + "/rpc.key";
        pem.assign(pair->cert.begin(), pair->cert.end());
        // Each temporary stream closes at the end of its statement, so both files are complete on
        // disk when the constructor returns.
        std::ofstream(cert, std::ios::binary) << pem;
        std::ofstream(key, std::ios::binary) << std::string(pair->key.begin(), pair->key.end());
    }
    ~certFiles() { std::filesystem::remove_all(dir); }
};

// The pair is made on the first call and shared by later ones; its directory goes when the static
// is destroyed at normal exit.
inline certFiles& certs() {
    static certFiles c;
    return c;
}

}  // namespace vornd::grpc::internal
