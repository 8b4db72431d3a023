// A peer's misbehaviour score: a persistent part that only grows, and a transient
// part that halves every minute and is dropped after half an hour without a
// transient increase.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace connmgr {

inline constexpr int64_t Halflife = 60;
inline constexpr int64_t Lifetime = 1800;

// The zero value is a score of 0 ready for use. Safe for concurrent use.
class DynamicBanScore {
  public:
    DynamicBanScore() = default;
    DynamicBanScore(const DynamicBanScore&) = delete;
    DynamicBanScore& operator=(const DynamicBanScore&) = delete;

    // The current score.
    uint32_t Int() const;
    // Adds points and returns the resulting score.
    uint32_t Increase(uint32_t persistent, uint32_t transient);
    void Reset();
    // "persistent %v + transient %v at %v = %v as of now".
    std::string String() const;

  private:
    friend struct banScoreAccess;

    // The same at the Unix time t, with mtx_ held.
    uint32_t int_(int64_t t) const;
    uint32_t increase(uint32_t persistent, uint32_t transient, int64_t t);

    int64_t lastUnix_ = 0;
    double transient_ = 0;
    uint32_t persistent_ = 0;
    mutable std::mutex mtx_;
};

}  // namespace connmgr
