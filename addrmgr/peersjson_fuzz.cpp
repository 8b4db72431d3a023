// Loading arbitrary bytes as peers.json: whatever is accepted keeps the tables'
// invariants, survives use, and saves and loads back to the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "addrmgr/addrmanager.h"
#include "addrmgr/testutil_test.h"

namespace {

using A = addrmgr::addrManagerAccess;

// One directory serves the whole process, and each load overwrites the same peers.json in it.
const std::string& dir() {
    static addrmgr::testutil::TempDir d;
    return d.Path();
}

std::unique_ptr<addrmgr::AddrManager> load(std::string_view text) {
    { std::ofstream(dir() + "/peers.json", std::ios::binary | std::ios::trunc) << text; }
    auto m = std::make_unique<addrmgr::AddrManager>(dir(), [](const std::string&) {
        return base::Result<std::vector<base::Bytes>>(base::Fail(base::New("no lookups")));
    });
    A::load(*m);
    if (auto err = A::check(*m)) {
        fprintf(stderr, "broken after load: %s\n", err.Message().c_str());
        std::abort();
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = load(std::string_view(reinterpret_cast<const char*>(data), size));
    // Covers refused input as well as files with no addresses; the loop below needs at least one
    // entry.
    if (m->NumAddresses() == 0) return 0;

    auto again = load(A::serialize(*m));
    // Compared before the loop, which changes m but not again.
    if (!(A::dump(*again) == A::dump(*m))) std::abort();

    for (int i = 0; i < 4; ++i) {
        auto ka = m->GetAddress();
        // With addresses in the tables, GetAddress has to find one; an empty answer counts as a
        // failure.
        if (!ka) std::abort();
        m->Attempt(*ka->NetAddress());
        m->Good(*ka->NetAddress());
        m->Connected(*ka->NetAddress());
        m->AddAddress(ka->NetAddress(), ka->NetAddress());
    }
    (void)m->AddressCache();
    // Attempts, successes and repeated adds must keep the loaded tables consistent too, not just
    // the load itself.
    if (A::check(*m)) std::abort();
    return 0;
}
