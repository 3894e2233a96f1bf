/*
 * Builds the running job's progress line from separate relaxed reads of the counters, so its
 * figures may belong to slightly different moments while the job's threads go on counting.
 */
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

} // namespace sonavo::jobs
