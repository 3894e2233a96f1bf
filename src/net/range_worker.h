// One worker of a segmented download: one connection (one libcurl handle) for every range it
// fetches, one range after another, until the plan has none left or the download ends. A range
// that fails for a passing reason is asked for again from its first missing byte, as the retry
// policy says; a range that fails for good fails the download. Every range request carries
// If-Range with the version the pass started on; a reply from another version (or a server that
// answers ranges with the whole file) ends the pass for a restart instead (DownloadControl).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "net/block_plan.h"
#include "net/download_control.h"
#include "net/download_probe.h"
#include "net/retry_policy.h"

namespace sonavo::net {

struct RangeWorkerSetup {
    std::string curlUrl; // the address as libcurl takes it
    int fd = -1;         // the target, preallocated to fileSize; written with pwrite
    std::int64_t fileSize = 0;
    RemoteFile version; // the size query's: the version every reply must be of
    // The server does not serve ranges: one worker asks for the whole file without Range (from
    // its first byte again after a cut), the plan's one range.
    bool wholeFile = false;
    RetryPolicy retry;
    // A reply that sends nothing for this long (while the download is not paused) fails.
    std::chrono::milliseconds stallLimit{60000};
    BlockPlan* plan = nullptr;
    DownloadControl* control = nullptr;
};

// Runs one worker on the calling thread; returns when it has nothing more to do.
void RunRangeWorker(const RangeWorkerSetup& setup);

} // namespace sonavo::net
