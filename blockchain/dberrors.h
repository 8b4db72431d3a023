// The two expected failures of reading stored chain state: something asked for is
// not on the main chain (or not stored), and stored bytes that do not decode. Both
// print their text unchanged; callers tell them apart by kind.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/error.h"

namespace blockchain {

class errNotInMainChain final : public base::ErrorObject {
  public:
    explicit errNotInMainChain(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;
};

class errDeserialize final : public base::ErrorObject {
  public:
    explicit errDeserialize(std::string text) : text_(std::move(text)) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;
};

template <class... Args>
base::Error notInMainChainf(fmt::format_string<Args...> f, Args&&... args) {
    return base::MakeError<errNotInMainChain>(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
base::Error deserializef(fmt::format_string<Args...> f, Args&&... args) {
    return base::MakeError<errDeserialize>(fmt::format(f, std::forward<Args>(args)...));
}

// Only the error itself counts, not one it wraps: a wrapped decoding failure has
// already been given its context (and usually turned into a corruption error).
inline bool isNotInMainChainErr(const base::Error& err) {
    return dynamic_cast<const errNotInMainChain*>(err.get()) != nullptr;
}
inline bool isDeserializeErr(const base::Error& err) {
    return dynamic_cast<const errDeserialize*>(err.get()) != nullptr;
}

}  // namespace blockchain
