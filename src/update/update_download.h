// The download of an accepted version into the run directory: fetched under "<file>.part",
// checked against the release key, renamed to the file's name, made executable, and linked on
// the desktop. An object owned by its caller, reporting typed events on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "net/retry_policy.h"
#include "os/result.h"

namespace sonavo::update {

// The file name from the update index must name a file right in the run directory.
bool IsSafeUpdateFileName(const std::string& gbkFileName);

enum class UpdateOutcome {
    None,    // no download was started
    Running, // downloading, or its end not yet handled
    Stored,  // stored whole, signature verified, launcher placed (or tried)
    Failed,  // refused, not started, failed, too small, not authentic, or stopped
};

struct UpdateEvent {
    enum class Kind {
        Progress, // bytes arrived: total, done
        Stored,   // the file is stored and verified: path, total and done (its size)
        Failed,   // failure; nothing is left of the download
    };
    Kind kind = Kind::Progress;
    std::int64_t total = 0;
    std::int64_t done = 0;
    std::string path; // GBK
    std::optional<Failure> failure;
};
using UpdateEvents = std::function<void(const UpdateEvent&)>;

// What the start of the new version needs: the file, and the signature that verified it when
// the download ended.
struct StoredUpdate {
    std::string path; // GBK
    std::string signature;
};

struct UpdateDownloadRequest {
    std::string address;  // GBK, as the update index gives it
    std::string fileName; // GBK, as the update index gives it; empty: named after the address
    // Of the size query and of every range; nothing: the program's downloads' default.
    std::optional<net::RetryPolicy> retry;
    std::chrono::milliseconds stallLimit{60000};
};

class UpdateDownload {
  public:
    // Checks the file name; nothing is fetched before Start.
    explicit UpdateDownload(UpdateDownloadRequest request);
    ~UpdateDownload(); // stops the download, joins its thread; a file not stored is removed
    UpdateDownload(const UpdateDownload&) = delete;
    UpdateDownload& operator=(const UpdateDownload&) = delete;

    // The update file (GBK) and its name; both empty when the name is refused (a folder in it,
    // or the running program's own file).
    const std::string& filePath() const { return path_; }
    const std::string& fileName() const { return name_; }

    // Starts the download on a thread of its own, which reports to events one at a time:
    // Progress a few times a second while bytes arrive (the last one with every byte), then
    // exactly one Stored or Failed, last. The download's own threads never wait for a report.
    // Destroyed before its end, it reports none. Called once.
    void Start(UpdateEvents events);

    // Waits until the end has been reported and events has returned, or the time-out passes.
    // Nothing on time-out (or before Start); else the stored file or why there is none.
    std::optional<Result<StoredUpdate>> WaitForOutcome(std::chrono::milliseconds timeout);
    UpdateOutcome outcome();
    // "<file>.part" while the download may still be writing it; empty otherwise.
    std::string UnfinishedPart();

  private:
    void Run(std::stop_token stop);
    Result<StoredUpdate> Fetch(std::stop_token stop);
    void FollowProgress(std::stop_token stop);
    void Report(const UpdateEvent& event);
    void JoinWorker();

    std::string address_, name_, path_, part_;
    net::RetryPolicy retry_;
    std::chrono::milliseconds stallLimit_;
    UpdateEvents events_;

    std::mutex lock_;
    std::condition_variable_any changed_;
    bool started_ = false;
    std::int64_t total_ = 0;   // the file's size, once known
    std::int64_t between_ = 0; // the latest figure short of the whole file, until shown
    bool whole_ = false;       // every byte has arrived
    bool transferEnded_ = false;
    std::optional<Result<StoredUpdate>> outcome_;

    std::mutex joinLock_; // WaitForOutcome may join the worker from several threads
    std::jthread worker_; // last: it ends before what it uses
};

} // namespace sonavo::update
