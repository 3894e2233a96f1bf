// The progress line of a running job, for the window and the terminal: "已完成 37/200  45.1 MB
// 12.4 MB/s".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "jobs/job_progress.h"

namespace sonavo::jobs {

// Bytes per second over the last few seconds, from the job's running byte count read now
// and then (by one reader).
class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;
    double Update(std::int64_t bytes, Clock::time_point now = Clock::now());

  private:
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// "12.4 MB", "830 KB", "512 B" (units of 1024).
std::string ByteText(double bytes);

// GBK, while the job runs: "已完成 done/known  bytes  rate/s" (its end: OutcomeLine).
std::string ProgressLine(const JobProgress& progress, double bytesPerSecond);

} // namespace sonavo::jobs
