#include "jobs/progress_text.h"

#include "text/byte_text.h"
#include "text/encoding.h"

namespace sonavo::jobs {

using namespace text::literals;

std::string ProgressLine(const JobProgress& progress, double bytesPerSecond) {
    const int done = progress.tracksDone.load(std::memory_order_relaxed);
    const int known = progress.tracksKnown.load(std::memory_order_relaxed);
    return "已完成 "_gbk + std::to_string(done) + "/" + std::to_string(known) + "  " +
           text::ByteText(static_cast<double>(progress.bytesReceived.load(std::memory_order_relaxed))) +
           "  " + text::ByteText(bytesPerSecond) + "/s";
}

std::string OutcomeLine(const JobProgress& progress) {
    const int done = progress.tracksDone.load(std::memory_order_relaxed);
    const int known = progress.tracksKnown.load(std::memory_order_relaxed);
    return "已完成 "_gbk + std::to_string(done) + "/" + std::to_string(known) + "：成功 "_gbk +
           std::to_string(progress.stored.load(std::memory_order_relaxed)) + "，失败 "_gbk +
           std::to_string(progress.failed.load(std::memory_order_relaxed)) + "，跳过 "_gbk +
           std::to_string(progress.skipped.load(std::memory_order_relaxed));
}

} // namespace sonavo::jobs
