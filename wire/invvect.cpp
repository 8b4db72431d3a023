/*
 * Turns an inventory type into its protocol name.
 */
#include "wire/invvect.h"

namespace wire {

std::string String(InvType t) {
    switch (t) {
        case InvTypeError:
            return "ERROR";
        case InvTypeTx:
            return "MSG_TX";
        case InvTypeBlock:
            return "MSG_BLOCK";
        case InvTypeFilteredBlock:
            return "MSG_FILTERED_BLOCK";
        case InvTypeCmpctBlock:
            return "MSG_CMPCT_BLOCK";
    }
    // A value outside the enum ends up here and keeps its number: 5 gives "Unknown InvType (5)".
    return fmt::format("Unknown InvType ({})", static_cast<uint32_t>(t));
}

}  // namespace wire
