// The codec's own error record. Peers recognise a MessageError by its type to tell a
// malformed message from a broken connection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace wire {

class MessageError final : public base::ErrorObject {
  public:
    MessageError(std::string func, std::string description)
        : Func(std::move(func)), Description(std::move(description)) {}

    // "Func: Description", or the description alone when Func is empty.
    std::string Message() const override;

    std::string Func;         // the failing operation, e.g. "MsgTx.VornDecode"
    std::string Description;  // what went wrong
};

// Makes a MessageError for operation `func`.
base::Error messageError(std::string_view func, std::string description);

}  // namespace wire
