// The network-adjusted clock: the local clock shifted by the median of the clock
// differences peers report, when that median is plausible.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace blockchain {

// Safe for concurrent use.
class MedianTimeSource {
  public:
    virtual ~MedianTimeSource() = default;
    // Records the clock of a source (a peer's address) as it reported it; a source
    // counts once for the life of the clock. A whole-second time from a peer goes
    // through sampleTime, which keeps it inside the time point's range.
    virtual void AddTimeSample(const std::string& sourceID,
                               std::chrono::system_clock::time_point timeVal) = 0;
    // The local clock in whole seconds plus the offset.
    virtual std::chrono::sys_seconds AdjustedTime() const = 0;
    virtual std::chrono::seconds Offset() const = 0;
};

// A peer's time stamp in seconds since 1970 as a sample time, saturated to the range
// a system clock time point can hold.
std::chrono::system_clock::time_point sampleTime(int64_t unixSeconds);

inline constexpr size_t maxMedianTimeEntries = 200;
inline constexpr int64_t maxAllowedOffsetSecs = 70 * 60;
inline constexpr int64_t similarTimeSecs = 5 * 60;

class medianTime final : public MedianTimeSource {
  public:
    using clockFunc = std::function<std::chrono::system_clock::time_point()>;

    // now reads the local clock; the system clock unless a test passes its own.
    explicit medianTime(clockFunc now = {});

    void AddTimeSample(const std::string& sourceID,
                       std::chrono::system_clock::time_point timeVal) override;
    std::chrono::sys_seconds AdjustedTime() const override;
    std::chrono::seconds Offset() const override;

    // The number of sources that have given a sample.
    size_t knownSources() const;

  private:
    std::chrono::sys_seconds localSeconds() const;

    clockFunc now_;
    mutable std::mutex mtx_;
    std::unordered_set<std::string> knownIDs_;
    std::vector<int64_t> offsets_;
    int64_t offsetSecs_ = 0;
    bool invalidTimeChecked_ = false;
};

std::shared_ptr<MedianTimeSource> NewMedianTime();

}  // namespace blockchain
