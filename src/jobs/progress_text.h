// The progress line of a running job, for the window and the terminal: "已完成 37/200  45.1 MB
// 12.4 MB/s".
#pragma once

#include <chrono>
#include <string>

#include "jobs/job_progress.h"

namespace sonavo::jobs {

// The rate the line shows: over the last 3 seconds (text::RateMeter).
inline constexpr std::chrono::seconds kProgressRateWindow{3};

// GBK, while the job runs: "已完成 done/known  bytes  rate/s" (its end: OutcomeLine).
std::string ProgressLine(const JobProgress& progress, double bytesPerSecond);

} // namespace sonavo::jobs
