// The package's own failures (registration, conversion, help), with their codes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zoltjson {

enum ErrorCode : int32_t {
    ErrDuplicateMethod = 0,       // a method is registered twice
    ErrInvalidUsageFlags = 1,     // registration flags hold an unknown bit
    ErrInvalidType = 2,           // a type, id or parameter value is not acceptable
    ErrEmbeddedType = 3,          // a command record has an embedded field
    ErrUnexportedField = 4,       // a command record has a private field
    ErrUnsupportedFieldType = 5,  // a field's type cannot be carried in JSON
    ErrNonOptionalField = 6,      // a required field follows an optional one
    ErrNonOptionalDefault = 7,    // a required field has a default
    ErrMismatchedDefault = 8,     // a default does not decode into its field's type
    ErrUnregisteredMethod = 9,    // a method or record type is not registered
    ErrMissingDescription = 10,   // a help description is missing
    ErrNumParams = 11,            // the number of parameters is wrong
};

inline constexpr int numErrorCodes = 12;

// The code's name, or "Unknown ErrorCode (%d)".
std::string String(ErrorCode c);

// A failure of this package. Its text is the description alone.
struct Error : base::ErrorObject {
    zoltjson::ErrorCode ErrorCode;
    std::string Description;

    Error(zoltjson::ErrorCode c, std::string d) : ErrorCode(c), Description(std::move(d)) {}
    std::string Message() const override { return Description; }
};

inline base::Error makeError(ErrorCode c, std::string desc) {
    return base::MakeError<Error>(c, std::move(desc));
}

}  // namespace zoltjson
