// Errors as values: a cheap, copyable, nullable handle to an immutable error object,
// and Result<T> for operations that return a value or fail.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error;

// The base of every error object. Typed error records derive from it and carry
// their own fields; Message() is the text the error prints as.
class ErrorObject {
public:
    virtual ~ErrorObject() = default;
    virtual std::string Message() const = 0;
    // The error this one wraps, or an empty Error.
    virtual Error Unwrap() const;
};

class Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorObject> obj) : obj_(std::move(obj)) {}

    // True on failure; an empty Error means success.
    explicit operator bool() const { return obj_ != nullptr; }

    // The error's text; "<nil>" for an empty Error.
    std::string Message() const;

    // The first error in the wrap chain (this one first) whose object is a T, or
    // null. The pointer lives as long as any copy of this Error.
    template <class T>
    const T* As() const;

    // The wrapped error, or an empty Error.
    Error Unwrap() const { return obj_ ? obj_->Unwrap() : Error(); }

    const ErrorObject* get() const { return obj_.get(); }

    // Identity: two handles are equal when they share one error object. Single
    // shared values (ErrEOF, ErrChecksum) are recognised this way.
    friend bool operator==(const Error& a, const Error& b) { return a.obj_ == b.obj_; }

private:
    std::shared_ptr<const ErrorObject> obj_;
};

template <class T>
using Result = std::expected<T, Error>;

// Spells the failure branch of a Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error with a fixed text.
Error New(std::string message);

// A plain error that wraps another: Message() is `message`, Unwrap() is `inner`.
Error Wrap(Error inner, std::string message);

// Makes a typed error object T from its constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
}

// Like Errorf, and the result wraps `inner` so Is and As see through it.
template <class... Args>
Error Wrapf(Error inner, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(std::move(inner), fmt::format(format, std::forward<Args>(args)...));
}

// True when `err` or any error it wraps is `target` (by identity).
bool Is(const Error& err, const Error& target);

template <class T>
const T* Error::As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
        if (auto* t = dynamic_cast<const T*>(e.obj_.get())) return t;
    }
    return nullptr;
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const base::Error& err, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(err.Message(), ctx);
    }
};
