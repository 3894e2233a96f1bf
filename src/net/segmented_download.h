// One file fetched over several ranged connections into one preallocated file. The object owns
// its threads (a coordinator and one worker per connection, each keeping its connection for all
// the ranges it fetches) and joins them: destroying it stops the download first. The file is
// only ever stored from one version: every range asks for the version the size query saw
// (If-Range), and a reply from another one starts the download again from nothing, once (with a
// new size query); a second change fails it. A server that answers a range with the whole file
// (it does not serve ranges) is read over one connection instead, from the first byte.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "net/download_probe.h"
#include "net/retry_policy.h"
#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/result.h"

namespace sonavo::net {

class BlockPlan;
class DownloadControl;

struct SegmentedDownloadRequest {
    std::string url;        // GBK
    std::string targetPath; // GBK: the file to write (os::CreateFileAnew: a new file, never
                            // through a link, never one with other names)
    int connections = 1;    // the most at once, besides the size query
    // The target is registered for removal at the program's end (os::CreateRegisteredFile) as
    // soon as it is made; the caller forgets it once it has renamed or removed it.
    bool removeAtExit = false;
    RetryPolicy retry; // of the size query and of every range
    std::chrono::milliseconds stallLimit{60000};
};

// What a download reports, on its own threads. Progress reports never overlap; the download's
// controls may be used from them.
struct DownloadEvent {
    enum class Kind {
        Started,  // the size is known and the target made: total (again, with nothing done, when
                  // the download starts again on a changed file or over one connection)
        Progress, // a chunk was written: total, done
        Done,     // the file is whole: total, done (equal)
        Failed,   // failure
    };
    Kind kind = Kind::Progress;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::optional<Failure> failure;
};
using DownloadEvents = std::function<void(const DownloadEvent&)>;

class SegmentedDownload {
  public:
    SegmentedDownload(SegmentedDownloadRequest request, DownloadEvents events);
    ~SegmentedDownload(); // stops the download and joins its threads
    SegmentedDownload(const SegmentedDownload&) = delete;
    SegmentedDownload& operator=(const SegmentedDownload&) = delete;

    // On the caller's thread: asks the server for the size (with the retry policy; the stop token
    // ends it and its waits), then, and only then, makes the target anew, locked, at its full
    // length. A size of 0 is an empty file, whole at once. Failures: Invalid (connections), the
    // transfer kinds of the size query, BadReply (no size), FileSystem (the target; EBUSY "in use"
    // while another download holds it, which then stays as it is), Stopped. A failure leaves no
    // file of its own and touches no other: what stands at the target's name is replaced only
    // once the size is known.
    Status Prepare(std::stop_token stop = {});
    // Starts the threads of a prepared download; the stop token, when given, stops it too. A
    // failure removes the prepared target.
    Status Launch(std::stop_token stop = {});
    // Prepare, then Launch.
    Status Start(std::stop_token stop = {});

    // Controls of a launched download; ignored once it has ended. A stop ends it without a
    // Done or Failed event; a failure is kept whatever control follows.
    void Pause();
    void Resume();
    void Stop();
    void StopAndReset();

    // The size from the server, once prepared; bytes written so far (of the current pass: back to
    // 0 when the download starts again).
    std::int64_t total() const;
    std::int64_t done() const;
    // The server was found not to serve ranges: the file comes over one connection.
    bool OneConnection() const { return oneConnection_; }

    // Waits until the launched download has ended (its target closed and let go) or the timeout
    // passes. Nothing on time-out; else the size for a whole file, or the failure (Stopped for a
    // stop). A download never launched has no outcome to wait for: its Prepare result is the
    // outcome.
    std::optional<Result<std::int64_t>> WaitForOutcome(std::chrono::milliseconds timeout);
    bool Ended();
    // Why the download failed, as soon as it has (before its end); nothing otherwise.
    std::optional<Failure> FailureSoFar();

  private:
    void Coordinate();
    // Runs the workers of one pass and joins them.
    void RunPass();
    // Asks the size and version again and makes the target empty at the new size.
    Status Reprobe();
    void DropTarget();

    SegmentedDownloadRequest request_;
    DownloadEvents events_;
    std::atomic<std::int64_t> size_{0};
    std::atomic<bool> oneConnection_{false};
    RemoteFile version_;        // of the current pass
    os::FileDescriptor writer_; // the target, while the download holds it
    os::FileLock file_;         // the lock on it
    std::unique_ptr<BlockPlan> plan_;
    std::unique_ptr<DownloadControl> control_;
    std::optional<std::stop_callback<std::function<void()>>> outsideStop_;

    std::mutex endLock_;
    std::condition_variable ended_;
    std::optional<Result<std::int64_t>> outcome_;

    std::jthread coordinator_; // last: it ends before what it uses
};

} // namespace sonavo::net
