#include "blockchain/mediantime.h"

#include <algorithm>
#include <cstdlib>

#include "base/textfmt.h"
#include "blockchain/log.h"

namespace blockchain {

using namespace std::chrono;

namespace {

// A duration text for any offset; one beyond the nanosecond range prints saturated.
std::string durationText(int64_t secs) {
    constexpr int64_t limit = duration_cast<seconds>(nanoseconds::max()).count();
    return base::FormatDuration(seconds(std::clamp(secs, -limit, limit)));
}

}  // namespace

medianTime::medianTime(clockFunc now) : now_(std::move(now)) {
    if (!now_) now_ = [] { return system_clock::now(); };
    offsets_.reserve(maxMedianTimeEntries);
}

system_clock::time_point sampleTime(int64_t unixSeconds) {
    constexpr int64_t limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    int64_t clamped = std::clamp(unixSeconds, -limit, limit);
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(clamped)));
}

sys_seconds medianTime::localSeconds() const { return floor<seconds>(now_()); }

void medianTime::AddTimeSample(const std::string& sourceID, system_clock::time_point timeVal) {
    std::lock_guard lk(mtx_);
    // Once the window is full every count is even and the offset can never move
    // again, so new sources would only grow the set of known ones.
    if (offsets_.size() >= maxMedianTimeEntries) return;
    if (!knownIDs_.insert(sourceID).second) return;

    // In 128 bits: a sample near either end of the time point's range must not wrap.
    __int128 diffNanos = static_cast<__int128>(nanoseconds(timeVal.time_since_epoch()).count()) -
                         nanoseconds(localSeconds().time_since_epoch()).count();
    auto offsetSecs = static_cast<int64_t>(diffNanos / 1000000000);
    offsets_.push_back(offsetSecs);

    std::vector<int64_t> sorted = offsets_;
    std::sort(sorted.begin(), sorted.end());
    size_t numOffsets = sorted.size();
    log().Debugf("Added time sample of {} (total: {})", durationText(offsetSecs), numOffsets);

    // An even count has no single median; too few samples say nothing.
    if (numOffsets < 5 || numOffsets % 2 == 0) return;

    int64_t median = sorted[numOffsets / 2];
    if (std::llabs(median) < maxAllowedOffsetSecs) {
        offsetSecs_ = median;
    } else {
        offsetSecs_ = 0;
        if (!invalidTimeChecked_) {
            invalidTimeChecked_ = true;
            bool remoteHasCloseTime = std::any_of(sorted.begin(), sorted.end(), [](int64_t o) {
                return std::llabs(o) < similarTimeSecs;
            });
            if (!remoteHasCloseTime) {
                log().Warnf(
                    "Please check your date and time are correct!  vornd will not work "
                    "properly with an invalid time");
            }
        }
    }
    log().Debugf("New time offset: {}", durationText(offsetSecs_));
}

sys_seconds medianTime::AdjustedTime() const {
    std::lock_guard lk(mtx_);
    return localSeconds() + seconds(offsetSecs_);
}

seconds medianTime::Offset() const {
    std::lock_guard lk(mtx_);
    return seconds(offsetSecs_);
}

size_t medianTime::knownSources() const {
    std::lock_guard lk(mtx_);
    return knownIDs_.size();
}

std::shared_ptr<MedianTimeSource> NewMedianTime() { return std::make_shared<medianTime>(); }

}  // namespace blockchain
