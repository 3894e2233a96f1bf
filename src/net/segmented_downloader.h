// Numbered downloads of one file each with several ranged connections (SegmentedDownload), for
// the callers that control them by number. Tasks outlive the instance that started them; the
// program joins them at its end (JoinAllSegmentedDownloads).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "net/retry_policy.h"
#include "os/result.h"

namespace sonavo::net {

// (task number, event: 1 chunk written / 0 complete / -1 failed, total size, bytes done)
using ProgressCallback = std::function<void(int task, int event, std::int64_t total, std::int64_t done)>;

class SegmentedDownloader {
  public:
    SegmentedDownloader();
    virtual ~SegmentedDownloader();
    SegmentedDownloader(const SegmentedDownloader&);
    SegmentedDownloader& operator=(const SegmentedDownloader&);

    // targetPath (GBK) names a file, or a folder when it has no extension: the file name
    // from the address is added and written back. Returns the task number (from 1) or -1.
    virtual int Start(const std::string& url, std::string& targetPath, int threadCount,
                      ProgressCallback progress, int flag = 1);
    // Start with the reason of a refusal: Invalid (connections, target path, address),
    // Connect, TimedOut, HttpStatus, BadReply ... (the size query), FileSystem (the target
    // file), Stopped, Other (no thread, no memory). A refused start still takes its place in
    // the list. The size query is retried as the retry policy says; a stop ends it and its
    // waits at once. The target is never written through a link: a symbolic link (or other
    // non-regular file) at its name is replaced by a new file.
    Result<int> StartTask(const std::string& url, std::string& targetPath, int threadCount,
                          ProgressCallback progress, int flag = 1, std::stop_token stop = {});
    virtual void Pause(int task);
    virtual void PauseAll();
    virtual void Stop(int task);
    virtual void StopAll();
    virtual void Resume(int task);
    virtual void ResumeAll();
    virtual void StopAndReset(int task);
    virtual void StopAndResetAll();

    // How the tasks that this instance starts from now on retry the size query and a block
    // that failed for a transient reason (the default: 3 retries). A block is asked for again
    // from the first byte it does not have yet.
    void SetRetryPolicy(const RetryPolicy& policy);
    RetryPolicy retryPolicy() const;

    // The policy new instances start with (3 retries unless set otherwise). The encoder and
    // update downloads make instances of their own, so this is how they are set.
    static void SetDefaultRetryPolicy(const RetryPolicy& policy);
    static RetryPolicy DefaultRetryPolicy();

    // Why a task failed, once it has reported failure; empty otherwise. When a block failed, it
    // names the block and its last failure.
    static std::string FailureReason(int task);
    // The same with its kind; nothing while the task has not failed.
    static std::optional<Failure> TaskFailure(int task);
    // True once the task has ended and let its file go (also for a refused start or a number
    // outside the list); false while it runs.
    static bool TaskEnded(int task);

  private:
    mutable std::mutex policyLock_;
    RetryPolicy retryPolicy_ = DefaultRetryPolicy();
};

// The last element of the address (or of its Content-Location), cut before "?".
std::string FileNameFromAddress(const std::string& url);
// The part of FileNameFromAddress that takes an address or Content-Location text apart
// ('\\' counts as '/'); it asks no server.
std::string LastAddressElement(const std::string& address);

// When targetPath names a folder (its last element has no '.'), appends '/' unless present and
// the file name from the address. False when the address gives no usable file name.
bool CompleteTargetPath(const std::string& url, std::string& targetPath);

// The process-wide instance and the class-wide task list: created at start-up, released
// by the exit routine, which leaves running tasks alone. The instance holds only its retry
// policy and stays valid to the process end.
void CreateSharedDownloader();
SegmentedDownloader& SharedDownloader();
void ReleaseSharedDownloader();

} // namespace sonavo::net
