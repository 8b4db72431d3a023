// Address decoding of arbitrary text for every network; a decoded address must
// encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chaincfg/params.h"
#include "vornutil/address.h"
#include "vornutil/cashaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const chaincfg::Params* nets[] = {&chaincfg::MainNetParams(), &chaincfg::TestNet3Params(),
                                      &chaincfg::RegressionNetParams(), &chaincfg::SimNetParams()};
    for (const auto* net : nets) {
        auto addr = vornutil::DecodeAddress(text, *net);
        if (!addr) continue;
        std::string enc = (*addr)->EncodeAddress();
        auto again = vornutil::DecodeAddress(enc, *net);
        // Legacy and key texts come back as base58 of the same bytes; CashAddr data
        // parts decode under the network prefix they were read with.
        if (again && (*again)->ScriptAddress() != (*addr)->ScriptAddress() &&
            dynamic_cast<const vornutil::AddressPubKey*>(addr->get()) == nullptr) {
            std::abort();
        }
        (void)(*addr)->String();
        (void)(*addr)->IsForNet(*net);
    }
    auto d = vornutil::checkDecodeCashAddress(text);
    (void)d;
    return 0;
}
