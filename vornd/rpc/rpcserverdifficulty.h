// The difficulty every API reply reports for a compact target: the exact ratio of the
// network's proof-of-work limit to the target, rounded to 8 decimal places (halves
// away from zero) and then to the nearest double. Header-only, so any API server can
// use it without linking the node's package.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "blockchain/difficulty.h"
#include "chaincfg/params.h"

namespace vornd::rpc {

inline double getDifficultyRatio(uint32_t bits, const chaincfg::Params& params) {
    using boost::multiprecision::cpp_int;
    cpp_int limit = blockchain::CompactToBig(params.PowLimitBits);
    cpp_int target = blockchain::CompactToBig(bits);
    if (target <= 0) return 0;
    static const cpp_int scale = 100'000'000;
    cpp_int q = limit * scale / target;
    cpp_int r = limit * scale % target;
    if (2 * r >= target) q += 1;
    std::string digits = q.str();
    if (digits.size() < 9) digits.insert(0, 9 - digits.size(), '0');
    std::string text = digits.substr(0, digits.size() - 8) + "." + digits.substr(digits.size() - 8);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace vornd::rpc
