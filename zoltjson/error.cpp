/*
 * Turns a package error code into its printable name through a table indexed by the enum value.
 */
#include "zoltjson/error.h"

#include <fmt/format.h>

namespace zoltjson {

std::string String(ErrorCode c) {
    static constexpr const char* names[] = {
        "ErrDuplicateMethod",    "ErrInvalidUsageFlags",  "ErrInvalidType",
        "ErrEmbeddedType",       "ErrUnexportedField",    "ErrUnsupportedFieldType",
        "ErrNonOptionalField",   "ErrNonOptionalDefault", "ErrMismatchedDefault",
        "ErrUnregisteredMethod", "ErrMissingDescription", "ErrNumParams",
    };
    // Names must follow the enum's order: this checks only their number, so two swapped names
    // would still compile.
    static_assert(std::size(names) == numErrorCodes);
    if (c >= 0 && c < numErrorCodes) return names[c];
    return fmt::format("Unknown ErrorCode ({})", static_cast<int32_t>(c));
}

}  // namespace zoltjson
