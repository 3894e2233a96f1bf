#include "jobs/progress_text.h"

#include <cstdio>

#include "text/encoding.h"

namespace sonavo::jobs {

using namespace text::literals;

namespace {

constexpr auto kRateWindow = std::chrono::seconds(3);

} // namespace

double RateMeter::Update(std::int64_t bytes, Clock::time_point now) {
    samples_.emplace_back(now, bytes);
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow)
        samples_.pop_front();
    const auto& [firstTime, firstBytes] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - firstTime).count();
    if (seconds <= 0 || bytes < firstBytes) return 0;
    return static_cast<double>(bytes - firstBytes) / seconds;
}

std::string ByteText(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char buffer[32];
    if (unit == 0)
        std::snprintf(buffer, sizeof buffer, "%.0f %s", bytes, units[unit]);
    else
        std::snprintf(buffer, sizeof buffer, "%.1f %s", bytes, units[unit]);
    return buffer;
}

std::string ProgressLine(const JobProgress& progress, double bytesPerSecond) {
    const int done = progress.tracksDone.load(std::memory_order_relaxed);
    const int known = progress.tracksKnown.load(std::memory_order_relaxed);
    return "已完成 "_gbk + std::to_string(done) + "/" + std::to_string(known) + "  " +
           ByteText(static_cast<double>(progress.bytesReceived.load(std::memory_order_relaxed))) + "  " +
           ByteText(bytesPerSecond) + "/s";
}

} // namespace sonavo::jobs
