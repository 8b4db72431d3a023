/*
 * Computes difficulty in exact integers up to the last step, and screens transactions cheaply
 * before the token parser runs.
 */
#include "vornrpc/marshal.h"

#include <fmt/format.h>

#include <cstdlib>

#include "blockchain/difficulty.h"
#include "vornrpc/log.h"

namespace vornrpc {

double getDifficultyRatio(uint32_t bits, const chaincfg::Params& params) {
    using boost::multiprecision::cpp_int;
    cpp_int max = blockchain::CompactToBig(params.PowLimitBits);
    cpp_int target = blockchain::CompactToBig(bits);
    // This also keeps a zero target out of the division below.
    if (target <= 0 || max < 0) {
        log().Errorf("Cannot get difficulty: {}",
                     fmt::format("invalid target for bits {:08x}", bits));
        return 0;
    }
    static const cpp_int scale = 100000000;
    // The quotient is the ratio in units of 0.00000001: a target half the limit gives 200000000,
    // which becomes the text 2.00000000.
    cpp_int q = max * scale / target;
    cpp_int r = max * scale % target;
    if (2 * r >= target) ++q;
    std::string whole = cpp_int(q / scale).str();
    std::string frac = cpp_int(q % scale).str();
    // Zeros lost by the integer conversion are put back: a remainder of 5 becomes 00000005.
    std::string text = whole + "." + std::string(8 - frac.size(), '0') + frac;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        log().Errorf("Cannot get difficulty: {}", fmt::format("cannot parse {}", text));
        return 0;
    }
    return d;
}

}  // namespace vornrpc

namespace vornrpc {

bool isMaybeSlpTransaction(const wire::MsgTx& tx) {
    if (tx.TxOut.empty()) return false;
    // The explicit length keeps the zero byte, at which a plain literal would end.
    static constexpr std::string_view magic("SLP\0", 4);
    std::string_view s(reinterpret_cast<const char*>(tx.TxOut[0].PkScript.data()),
                       tx.TxOut[0].PkScript.size());
    return s.find(magic) != std::string_view::npos;
}

}  // namespace vornrpc
