/*
 * Provides the plain error, a text with an optional wrapped error, and the search along a chain of
 * wraps. New gives its object an empty inner error, which is what ends the chain.
 */
#include "base/error.h"

namespace base {

namespace {

class plainError final : public ErrorObject {
public:
    plainError(std::string msg, Error inner) : msg_(std::move(msg)), inner_(std::move(inner)) {}
    std::string Message() const override { return msg_; }
    Error Unwrap() const override { return inner_; }

private:
    std::string msg_;
    Error inner_;
};

}  // namespace

Error ErrorObject::Unwrap() const { return Error(); }

std::string Error::Message() const { return obj_ ? obj_->Message() : std::string("<nil>"); }

Error New(std::string message) {
    return Error(std::make_shared<const plainError>(std::move(message), Error()));
}

Error Wrap(Error inner, std::string message) {
    return Error(std::make_shared<const plainError>(std::move(message), std::move(inner)));
}

bool Is(const Error& err, const Error& target) {
    // An empty target matches only success; the loop never visits an empty error, so this case
    // needs its own answer.
    if (!target) return !err;
    for (Error e = err; e; e = e.Unwrap()) {
        if (e == target) return true;
    }
    return false;
}

}  // namespace base
