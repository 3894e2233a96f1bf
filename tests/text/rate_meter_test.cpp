// The rate a progress line shows: bytes per second over the last window of readings.
#include "text/rate_meter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace sonavo::text {
namespace {

using namespace std::chrono_literals;

// Readings every second: `perSecond[i]` bytes came in second i.
std::vector<std::pair<std::chrono::milliseconds, std::int64_t>>
EverySecond(std::vector<std::int64_t> perSecond) {
    // A rate needs two readings, so the list opens with zero bytes at time zero and n seconds give
    // n + 1 readings.
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> readings{{0ms, 0}};
    std::int64_t total = 0;
    for (std::size_t i = 0; i < perSecond.size(); ++i) {
        // Add takes the bytes so far, not the bytes since the last reading, hence the running
        // total.
        total += perSecond[i];
        readings.emplace_back(std::chrono::milliseconds(1000 * (i + 1)), total);
    }
    return readings;
}

TEST(RateMeterTest, RateOverTheLastWindow) {
    // The rate is the growth since the reading one window back, divided by the time between. In
    // "faster, partly in the window" the total is 3000 after 3 s and 12000 after 6 s, so 9000 / 3
    // = 3000. The 2 s window starts from 4000 and gives 8000 / 2 = 4000.
    struct Case {
        const char* label;
        std::chrono::seconds window;
        std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> readings; // time, bytes so far
        double rate;                                                              // after the last
    };
    const Case cases[] = {
        {"first reading", 3s, {{0ms, 5000}}, 0},
        {"two readings at one moment", 3s, {{0ms, 0}, {0ms, 800}}, 0},
        {"steady", 3s, EverySecond({1000, 1000, 1000, 1000, 1000}), 1000},
        {"a long gap spans it all", 3s, {{0ms, 0}, {5000ms, 5000}}, 1000},
        {"half a second", 3s, {{0ms, 100}, {500ms, 600}}, 1000},
        {"a stall shows once the window has passed", 3s, EverySecond({4000, 4000, 4000, 0, 0, 0}), 0},
        {"a stall within the window", 3s, EverySecond({3000, 3000, 3000, 3000, 0, 0}), 1000},
        {"faster: only the window counts", 3s, EverySecond({1000, 1000, 1000, 1000, 4000, 4000, 4000}), 4000},
        {"faster, partly in the window", 3s, EverySecond({1000, 1000, 1000, 1000, 4000, 4000}), 3000},
        {"a shorter window follows sooner", 2s, EverySecond({1000, 1000, 1000, 1000, 4000, 4000}), 4000},
        {"the count went down", 3s, {{0ms, 9000}, {1000ms, 500}}, 0},
    };
    // Times are offsets from a fixed point, so no case has to wait for a real clock.
    const RateMeter::Clock::time_point start{};
    for (const Case& c : cases) {
        RateMeter meter(c.window);
        // No case expects -1, so one without readings would fail.
        double rate = -1;
        for (const auto& [at, bytes] : c.readings)
            rate = meter.Add(start + at, bytes);
        EXPECT_DOUBLE_EQ(rate, c.rate) << c.label;
    }
}

} // namespace
} // namespace sonavo::text
