/*
 * Builds the codec's error objects and renders them as text, with the operation in front when one
 * is given.
 */
#include "wire/error.h"

namespace wire {

std::string MessageError::Message() const {
    if (Func.empty()) return Description;
    return Func + ": " + Description;
}

base::Error messageError(std::string_view func, std::string description) {
    return base::MakeError<MessageError>(std::string(func), std::move(description));
}

}  // namespace wire
