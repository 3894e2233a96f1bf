// Bytes per second over the last few seconds, from a running byte count read now and then: what
// a progress line shows as the rate. The reader passes the time of each reading, so the meter
// depends on no clock. One reader at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace sonavo::text {

class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RateMeter(Clock::duration window) : window_(window) {}

    // Takes the count read at `now` and gives the rate since the oldest reading kept: the
    // newest one at least the window old, so the rate spans the whole window once there is that
    // much history, and only the window. 0 for the first reading, for readings at one moment and
    // when the count went down (a download that started again).
    double Add(Clock::time_point now, std::int64_t bytes);

  private:
    Clock::duration window_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

} // namespace sonavo::text
