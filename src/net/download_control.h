// The shared state of one segmented download: what its controls set (running, paused, stopped),
// whether it failed and why, and the bytes its workers have written. Workers and the download's
// owner meet only here. A download runs in passes: a worker that finds the file has to be fetched
// again from nothing (it changed on the server, or the server does not serve ranges) ends the
// pass, and the coordinator begins the next one.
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

// Why a pass ended before the file was whole, the download going on.
enum class RestartReason {
    None,
    FileChanged,   // a reply showed another version of the file than the pass started on
    OneConnection, // the server answered a range with the whole file: it does not serve ranges
};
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
    // Ends the current pass (its stop token) for that reason; the first reason is kept. Ignored
    // once the download is stopped or failed.
    void Restart(RestartReason why);

    DownloadState State();
    std::optional<Failure> FailureSoFar();
    std::int64_t total();
    std::int64_t Done();
    // Triggered by Stop, Fail and Restart: the pass is ending; ends the workers' requests and waits.
    std::stop_token StopToken();
    // Triggered by Stop and Fail only: the download is ending.
    std::stop_token EndToken() const { return end_.get_token(); }

    // For the coordinator between passes, when no worker runs: why the last pass was ended
    // (None when it was not, or when the download was stopped or failed since).
    RestartReason RestartAsked();
    // Begins the next pass: a new size, nothing written, a new stop token, the pause kept. False
    // when the download was stopped or failed meanwhile.
    bool BeginPass(std::int64_t total);

    // A worker wrote length more bytes; reports them. Then, while the download is paused and
    // the worker still has bytes to fetch, waits. Returns the state after that: Running (go
    // on), Stopped or Failed (end the request; Stopped also when the pass was ended).
    DownloadState Wrote(std::int64_t length, bool moreToFetch);
    // Waits while the download is paused; the state after that (Stopped when the pass was ended).
    DownloadState WaitWhilePaused();
    // The wait of a worker before it asks again for a range that failed: until the delay has
    // passed or the download is controlled or fails; then, while the download is paused, until it
    // is not. True when the download runs (ask again now), false when it was stopped or failed.
    bool WaitToRetry(std::chrono::milliseconds delay);

  private:
    // Stopped, Failed, or Stopped for an ended pass: what a worker is told.
    DownloadState WorkerState() const;

    const ChunkReport report_;
    std::stop_source end_;

    std::int64_t total_;
    std::stop_source pass_; // replaced by BeginPass, under the lock
    RestartReason restart_ = RestartReason::None;
    std::recursive_mutex lock_; // re-entrant: a chunk report may control its own download
    std::condition_variable_any changed_;
    DownloadState state_ = DownloadState::Running;
    std::int64_t done_ = 0;
    std::optional<Failure> failure_;
    std::uint64_t controls_ = 0; // counts control operations, so a wait sees even a StopAndReset
};

} // namespace sonavo::net
