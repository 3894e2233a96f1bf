// The shared state of one segmented download: what its controls set (running, paused, stopped),
// whether it failed and why, and the bytes its workers have written. Workers and the download's
// owner meet only here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "os/result.h"

namespace sonavo::net {

enum class DownloadState { Running, Paused, Stopped, Failed };

class DownloadControl {
  public:
    // Told after every chunk a worker has written: the whole size and the bytes written so far.
    // Called under the control's lock, so calls never overlap; it may use the controls below.
    using ChunkReport = std::function<void(std::int64_t total, std::int64_t done)>;

    DownloadControl(std::int64_t total, ChunkReport report);

    // Each overwrites whatever state the download had and wakes every waiting thread, except that
    // a failed download stays failed and a stopped one stopped. A stop (like a failure) also
    // triggers the stop token.
    void Pause();
    void Resume();
    void Stop();
    // Stopped and back to running as one step: no thread of the download ever sees the stop, but
    // a worker waiting to retry asks again at once.
    void StopAndReset();
    // Marks the download failed, keeps the first failure and triggers the stop token.
    void Fail(Failure why);

    DownloadState State();
    std::optional<Failure> FailureSoFar();
    std::int64_t total() const { return total_; }
    std::int64_t Done();
    // Triggered by Stop and Fail: the download is ending; ends the workers' requests and waits.
    std::stop_token StopToken() const { return stop_.get_token(); }

    // A worker wrote length more bytes; reports them. Then, while the download is paused and
    // the worker still has bytes to fetch, waits. Returns the state after that: Running (go
    // on), Stopped or Failed (end the request).
    DownloadState Wrote(std::int64_t length, bool moreToFetch);
    // Waits while the download is paused; the state after that.
    DownloadState WaitWhilePaused();
    // The wait of a worker before it asks again for a range that failed: until the delay has
    // passed or the download is controlled or fails; then, while the download is paused, until it
    // is not. True when the download runs (ask again now), false when it was stopped or failed.
    bool WaitToRetry(std::chrono::milliseconds delay);

  private:
    const std::int64_t total_;
    const ChunkReport report_;
    std::stop_source stop_;

    std::recursive_mutex lock_; // re-entrant: a chunk report may control its own download
    std::condition_variable_any changed_;
    DownloadState state_ = DownloadState::Running;
    std::int64_t done_ = 0;
    std::optional<Failure> failure_;
    std::uint64_t controls_ = 0; // counts control operations, so a wait sees even a StopAndReset
};

} // namespace sonavo::net
