/*
 * Feeds time samples to the network-adjusted clock and checks the offset it settles on. The local
 * clock is a fixed value passed in as a function, so each difference is exact and repeatable.
 * Samples count only from new sources, so the helpers number their sources, and the offset moves
 * only at odd counts from five up. Tests of the warning and of the full window also read the
 * captured log.
 */
#include "blockchain/mediantime.h"

#include <gtest/gtest.h>

#include "blockchain/testutil_test.h"

namespace blockchain {
namespace {

using namespace std::chrono;

// The local clock stands half a second past a whole second.
const system_clock::time_point localNow =
    system_clock::time_point(seconds(1700000000)) + milliseconds(500);

struct clockTest : ::testing::Test {
    medianTime clock{[] { return localNow; }};
    int next = 0;
    // A sample from a new source, `offset` from the truncated local clock.
    void add(duration<double> offset) {
        // Offsets start from the floored clock because AddTimeSample subtracts the floored clock.
        // Measured from localNow itself, -30 would come out as -29.5 and be cut to -29.
        clock.AddTimeSample(
            fmt::format("10.0.0.{}:8333", next++),
            floor<seconds>(localNow) + duration_cast<system_clock::duration>(offset));
    }
    void addSecs(std::initializer_list<int64_t> offsets) {
        for (int64_t o : offsets) add(seconds(o));
    }
    int64_t offset() const { return clock.Offset().count(); }
};

const char* warning =
    "Please check your date and time are correct!  vornd will not work properly with an invalid "
    "time";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count too.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST_F(clockTest, MedianAtOddCountsFromFive) {
    addSecs({10, 20, -30, 40});
    EXPECT_EQ(offset(), 0);
    addSecs({50});  // -30 10 20 40 50
    EXPECT_EQ(offset(), 20);
    addSecs({-100});  // six: no single median
    EXPECT_EQ(offset(), 20);
    addSecs({-90});  // -100 -90 -30 10 20 40 50
    EXPECT_EQ(offset(), 10);
    // The local half second is dropped before the offset of 10 is added.
    EXPECT_EQ(clock.AdjustedTime(), sys_seconds(seconds(1700000010)));
}

TEST_F(clockTest, OneSampleBySource) {
    addSecs({10, 20, 30, 40});
    // The name add gave its first source. Had the sample counted, it would be the fifth and the
    // median of 10 20 30 40 999 would set the offset to 30.
    clock.AddTimeSample("10.0.0.0:8333", floor<seconds>(localNow) + seconds(999));
    EXPECT_EQ(offset(), 0);  // still four samples
    EXPECT_EQ(clock.knownSources(), 4u);
}

TEST_F(clockTest, OutOfRangeMediansAndTheWarning) {
    // A median of 4200 equals the limit of 70 minutes and is rejected, while 4199 is used. In the
    // last case the median is still 4200, but 299 is under the 300 seconds that count as close, so
    // no warning is logged.
    struct {
        std::vector<int64_t> offsets;
        int64_t want;
        size_t warnings;
    } cases[] = {
        {{4200, 4200, 4200, 4200, 4200}, 0, 1},              // the limit is exclusive
        {{4200, 4200, 4200, 4200, 4200, 4300, 4300}, 0, 1},  // warned once only
        {{-4200, -4200, -4200, -4200, -4200}, 0, 1},
        {{4199, 4199, 4199, 4199, 4199}, 4199, 0},
        {{4200, 4200, 4200, 4200, 299}, 0, 0},  // one peer agrees with the local clock
    };
    for (const auto& c : cases) {
        testing::capturedLog logs;
        // A new clock for each case, since the flag that limits the warning to once is never
        // reset.
        medianTime fresh([] { return localNow; });
        int id = 0;
        for (int64_t o : c.offsets) {
            fresh.AddTimeSample(std::to_string(id++), floor<seconds>(localNow) + seconds(o));
        }
        EXPECT_EQ(fresh.Offset().count(), c.want);
        EXPECT_EQ(count(logs.text(), warning), c.warnings) << logs.text();
    }
}

TEST_F(clockTest, FractionsTruncateTowardZero) {
    for (int i = 0; i < 5; i++) add(duration<double>(2.9));
    EXPECT_EQ(offset(), 2);
    medianTime behind([] { return localNow; });
    for (int i = 0; i < 5; i++) {
        // The difference is -2.9 seconds, which division cuts to -2; rounding down would give -3.
        behind.AddTimeSample(std::to_string(i), floor<seconds>(localNow) - milliseconds(2900));
    }
    EXPECT_EQ(behind.Offset().count(), -2);
}

TEST_F(clockTest, FullWindowFreezesTheOffsetAndStopsLearningSources) {
    testing::capturedLog logs;
    for (int i = 0; i < 199; i++) addSecs({i % 2 ? 100 : -100});  // 100 of -100, 99 of +100
    EXPECT_EQ(offset(), -100);
    // The 200th sample makes the count even and fills the window. If the 201st were taken, the
    // median would move from -100 to +100.
    addSecs({500, 500});  // the 200th and the 201st
    EXPECT_EQ(offset(), -100);
    EXPECT_TRUE(logs.has("Added time sample of -1m40s (total: 199)")) << logs.text();
    EXPECT_TRUE(logs.has("New time offset: -1m40s"));
    for (int i = 0; i < 1000; i++) addSecs({3000});
    EXPECT_EQ(offset(), -100);
    // 199 sources and the first of the two 500s; the thousand after them were not remembered.
    EXPECT_EQ(clock.knownSources(), 200u);
}

TEST(MedianTime, ExtremeSamplesStayInRange) {
    medianTime clock([] { return localNow; });
    for (int i = 0; i < 3; i++) {
        clock.AddTimeSample(std::to_string(i), sampleTime(INT64_MAX));
        // With a nanosecond system clock this sample lies about 10.9 billion seconds before the
        // local one, more nanoseconds than 64 bits hold, so the subtraction relies on its 128-bit
        // type.
        clock.AddTimeSample("m" + std::to_string(i), sampleTime(INT64_MIN));
    }
    // The seventh sample equals the local second and sits between three huge negative and three
    // huge positive offsets, making the median 0.
    clock.AddTimeSample("x", sampleTime(1700000000));
    EXPECT_EQ(clock.Offset().count(), 0);
    EXPECT_EQ(NewMedianTime()->Offset().count(), 0);
}

}  // namespace
}  // namespace blockchain
