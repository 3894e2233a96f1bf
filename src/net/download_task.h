// One running segmented download: its record, its coordinator thread and its block workers.
// The coordinator and every worker hold the record, so it outlives the instance and the task
// list that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/retry_policy.h"
#include "net/segmented_downloader.h"
#include "os/file_lock.h"
#include "os/result.h"

namespace sonavo::net {

class SegmentedTaskList;

enum TaskState : int { kTaskRunning = 0, kTaskStopped = 1, kTaskPaused = 2, kTaskFailed = -1 };

inline constexpr std::int64_t kBlockSize = 1048576;
inline constexpr long kReadSize = 20480;

// The request headers of every download request, one line each.
inline constexpr const char* kDownloadHeaderLines[] = {
    "Accept: */*",
    "Accept-Language: zh-cn",
    "Accept-Encoding: gzip, deflate",
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)",
};

struct DownloadTask {
    // Filled by Start before the coordinator runs; read without the lock.
    std::string url; // as libcurl takes it
    ProgressCallback progress;
    int number = 0;
    std::shared_ptr<SegmentedTaskList> list;
    // The target, open and locked: others cannot rename it or open it for writing until the
    // task closes it, which is the last thing the task does.
    os::FileLock file;
    int maxWorkers = 1;
    std::int64_t blockSize = kBlockSize;
    std::int64_t blockCount = 0;
    std::int64_t totalSize = 0;
    RetryPolicy retry; // for each block on its own

    // Guarded by lock. Re-entrant: a progress callback may control its own task.
    std::recursive_mutex lock;
    std::condition_variable_any changed; // any of the fields below changed
    int runningWorkers = 0;
    int state = kTaskRunning;
    std::int64_t nextBlock = 0;
    std::int64_t bytesDone = 0;
    bool workerStarted = false;
    std::optional<Failure> failure; // why the task failed, first failure only
    // Counts the control operations (SetState, StopAndReset): a worker waiting to retry its
    // block sees even a StopAndReset, which leaves the state as it was.
    std::uint64_t controls = 0;

    // Sets the state under the lock and wakes every waiting thread of the task.
    void SetState(int newState);
    // Stopped and back to running as one step: no thread of the task ever sees the stopped state.
    void StopAndReset();
    // The state, read under the lock.
    int State();
    // Marks the task failed and keeps the first failure.
    void Fail(Failure why);
    // The wait of a worker before it asks for its block again: until the delay has passed or
    // the task is controlled or fails; then, while the task is paused, until it is not. True
    // when the task runs (the block is to be asked for again now), false when it was stopped
    // or failed meanwhile.
    bool WaitToRetry(std::chrono::milliseconds delay);
};

// Starts the coordinator thread of a filled task; false when the thread cannot be created.
bool StartCoordinator(const std::shared_ptr<DownloadTask>& task);

} // namespace sonavo::net
