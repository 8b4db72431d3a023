/*
 * Gives database errors their text and lets callers test for a code. String names a code, Message
 * joins a description with its underlying error, and IsErrorCode looks for a database Error inside
 * a general one.
 */
#include "database/error.h"

namespace database {

namespace {
constexpr const char* errorCodeStrings[] = {
    "ErrDbTypeRegistered", "ErrDbUnknownType",      "ErrDbDoesNotExist",
    "ErrDbExists",         "ErrDbNotOpen",          "ErrDbAlreadyOpen",
    "ErrInvalid",          "ErrCorruption",         "ErrTxClosed",
    "ErrTxNotWritable",    "ErrAvailableDiskSpace", "ErrBucketNotFound",
    "ErrBucketExists",     "ErrBucketNameRequired", "ErrKeyRequired",
    "ErrKeyTooLarge",      "ErrValueTooLarge",      "ErrIncompatibleValue",
    "ErrBlockNotFound",    "ErrBlockExists",        "ErrBlockRegionInvalid",
    "ErrDriverSpecific",
};
// Catches a code added without a name, but not names out of order: the index is the code.
static_assert(std::size(errorCodeStrings) == numErrorCodes);
}  // namespace

std::string String(ErrorCode c) {
    // The lower bound matters because a cast can produce a negative code.
    if (c >= 0 && c < numErrorCodes) return errorCodeStrings[c];
    return fmt::format("Unknown ErrorCode ({})", static_cast<int>(c));
}

std::string Error::Message() const {
    if (!Err) return Description;
    // Descriptions that already end with the underlying text print it once.
    std::string inner = Err.Message();
    // "failed" over "disk on fire" gives "failed: disk on fire"; "sync: disk on fire" stays as it
    // is.
    if (Description.ends_with(inner)) return Description;
    return Description + ": " + inner;
}

bool IsErrorCode(const base::Error& err, ErrorCode c) {
    auto* e = err.As<Error>();
    return e && e->ErrorCode == c;
}

}  // namespace database
