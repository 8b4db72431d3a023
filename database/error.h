// The database's typed error: a code from a closed set, a description and the
// underlying failure of the file system or the key-value store, when there is one.
#pragma once

#include <string>

#include "base/error.h"

namespace database {

enum ErrorCode : int {
    ErrDbTypeRegistered = 0,
    ErrDbUnknownType,
    ErrDbDoesNotExist,
    ErrDbExists,
    ErrDbNotOpen,
    ErrDbAlreadyOpen,
    ErrInvalid,
    ErrCorruption,
    ErrTxClosed,
    ErrTxNotWritable,
    ErrAvailableDiskSpace,
    ErrBucketNotFound,
    ErrBucketExists,
    ErrBucketNameRequired,
    ErrKeyRequired,
    ErrKeyTooLarge,
    ErrValueTooLarge,
    ErrIncompatibleValue,
    ErrBlockNotFound,
    ErrBlockExists,
    ErrBlockRegionInvalid,
    ErrDriverSpecific,
    numErrorCodes,
};

// The code's name, or "Unknown ErrorCode (n)".
std::string String(ErrorCode c);

class Error final : public base::ErrorObject {
  public:
    Error(database::ErrorCode code, std::string description, base::Error err = {})
        : ErrorCode(code), Description(std::move(description)), Err(std::move(err)) {}

    // The description, followed by ": " and the underlying error's text when set and
    // not already the description's end.
    std::string Message() const override;
    base::Error Unwrap() const override { return Err; }

    database::ErrorCode ErrorCode;
    std::string Description;
    base::Error Err;
};

inline base::Error MakeError(ErrorCode c, std::string desc, base::Error err = {}) {
    return base::MakeError<Error>(c, std::move(desc), std::move(err));
}

// True when err is a database Error (possibly wrapped) with the code.
bool IsErrorCode(const base::Error& err, ErrorCode c);

}  // namespace database

template <>
struct fmt::formatter<database::ErrorCode> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(database::ErrorCode c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(database::String(c), ctx);
    }
};
