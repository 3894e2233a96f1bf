/*
 * Divides the growth of a byte count by the time since the oldest reading kept.
 */
#include "text/rate_meter.h"

namespace sonavo::text {

double RateMeter::Add(Clock::time_point now, std::int64_t bytes) {
    samples_.emplace_back(now, bytes);
    // With a 3 s window and readings at 0, 1, 2, 3 and 4 s, the last drops only the one at 0.
    while (samples_.size() > 2 && now - samples_[1].first >= window_)
        samples_.pop_front();
    const auto& [firstTime, firstBytes] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - firstTime).count();
    if (seconds <= 0 || bytes < firstBytes) return 0;
    return static_cast<double>(bytes - firstBytes) / seconds;
}

} // namespace sonavo::text
