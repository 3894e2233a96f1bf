// The class-wide list of segmented downloads: one entry per Start, numbered from 1, never
// removed. Running tasks hold the list they are in, so releasing the process-wide list at
// exit never frees what a running task still uses.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "os/result.h"

namespace sonavo::net {

struct DownloadTask;

class SegmentedTaskList {
  public:
    // The process-wide list; created on first use when start-up has not created it.
    static std::shared_ptr<SegmentedTaskList> Current();
    static void Create();  // a new, empty process-wide list
    static void Release(); // running tasks keep the list they are in

    // Appends a running task (or a failed start for null); the task's number.
    int Append(std::shared_ptr<DownloadTask> task);
    // The task while it runs; null for a number outside the list, a failed start or an ended task.
    std::shared_ptr<DownloadTask> Running(int number);
    // The entry no longer runs; the failure, when it failed, is kept for TaskFailure.
    void MarkEnded(int number, std::optional<Failure> failure);
    // Why the task failed; nothing while it has not.
    std::optional<Failure> TaskFailure(int number);
    int size();

  private:
    struct Entry {
        std::shared_ptr<DownloadTask> task; // null once ended, or for a failed start
        std::optional<Failure> failure;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
};

} // namespace sonavo::net
