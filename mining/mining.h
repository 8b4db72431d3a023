// Block templates: the process-wide values the template generator reads.
#pragma once

#include <string>

namespace mining {

// The text pushed into every coinbase script. The node sets it once at start-up,
// before any template is built; nothing writes it afterwards.
inline std::string CoinbaseFlags = "/vornd/";

}  // namespace mining
