/*
 * Turns network magics and service sets into text for messages and logs, falling back to the
 * number for values without a name.
 */
#include "wire/protocol.h"

#include <array>
#include <utility>

namespace wire {

std::string String(BitcoinNet net) {
    switch (net) {
        case MainNet:
            return "MainNet";
        case TestNet:
            return "TestNet";
        case TestNet3:
            return "TestNet3";
        // ChipNet has the same value, so it prints as TestNet4 and cannot have a case of its own.
        case TestNet4:
            return "TestNet4";
        case SimNet:
            return "SimNet";
    }
    return fmt::format("Unknown BitcoinNet ({})", static_cast<uint32_t>(net));
}

std::string String(ServiceFlag f) {
    static constexpr std::array<std::pair<ServiceFlag, const char*>, 11> names{{
        {SFNodeNetwork, "SFNodeNetwork"},
        {SFNodeGetUTXO, "SFNodeGetUTXO"},
        {SFNodeBloom, "SFNodeBloom"},
        {SFNodeWitness, "SFNodeWitness"},
        {SFNodeXthin, "SFNodeXthin"},
        {SFNodeBitcoinCash, "SFNodeBitcoinCash"},
        {SFNodeGraphene, "SFNodeGraphene"},
        {SFNodeWeakBlocks, "SFNodeWeakBlocks"},
        {SFNodeCF, "SFNodeCF"},
        {SFNodeXThinner, "SFNodeXThinner"},
        {SFNodeNetworkLimited, "SFNodeNetworkLimited"},
    }};
    uint64_t rest = f;
    if (rest == 0) return "0x0";
    std::string s;
    for (auto [flag, name] : names) {
        if ((rest & flag) == flag) {
            s += name;
            s += '|';
            // Named bits are removed as they are printed; what remains has no name.
            rest &= ~static_cast<uint64_t>(flag);
        }
    }
    if (!s.empty()) s.pop_back();
    if (rest != 0) s += fmt::format("|0x{:x}", rest);
    // With no named bit the text would begin with the separator: 0x800 gives "|0x800", cut to
    // "0x800".
    if (!s.empty() && s.front() == '|') s.erase(0, 1);
    return s;
}

}  // namespace wire
