// The progress line of a running job, for the window and the terminal: "已完成 37/200  45.1 MB
// 12.4 MB/s", and its outcome once it has ended.
#pragma once

#include <chrono>
#include <string>

#include "jobs/job_progress.h"

namespace sonavo::jobs {

// The rate the line shows: over the last 3 seconds (text::RateMeter).
inline constexpr std::chrono::seconds kProgressRateWindow{3};

// GBK. While running: "已完成 done/known  bytes  rate/s"; after the end: the counts of
// stored, failed and skipped tracks, "已完成 3/3：成功 2，失败 1，跳过 0".
std::string ProgressLine(const JobProgress& progress, double bytesPerSecond);
std::string OutcomeLine(const JobProgress& progress);

} // namespace sonavo::jobs
