#include "net/download_control.h"

#include <utility>

namespace sonavo::net {

namespace {

// Every wait ends as soon as what it waits for has happened; this is only its upper bound,
// after which the condition is read again.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

} // namespace

DownloadControl::DownloadControl(std::int64_t total, ChunkReport report)
    : total_(total), report_(std::move(report)) {}

void DownloadControl::Pause() {
    std::lock_guard guard(lock_);
    if (state_ == DownloadState::Running) state_ = DownloadState::Paused;
    ++controls_;
    changed_.notify_all();
}

void DownloadControl::Resume() {
    std::lock_guard guard(lock_);
    if (state_ != DownloadState::Failed && state_ != DownloadState::Stopped) state_ = DownloadState::Running;
    ++controls_;
    changed_.notify_all();
}

void DownloadControl::Stop() {
    {
        std::lock_guard guard(lock_);
        if (state_ != DownloadState::Failed) state_ = DownloadState::Stopped;
        ++controls_;
        changed_.notify_all();
    }
    stop_.request_stop();
}

void DownloadControl::StopAndReset() {
    std::lock_guard guard(lock_);
    if (state_ != DownloadState::Failed && state_ != DownloadState::Stopped) state_ = DownloadState::Running;
    ++controls_;
    changed_.notify_all();
}

void DownloadControl::Fail(Failure why) {
    {
        std::lock_guard guard(lock_);
        if (!failure_) failure_ = std::move(why);
        state_ = DownloadState::Failed;
        changed_.notify_all();
    }
    stop_.request_stop();
}

DownloadState DownloadControl::State() {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<Failure> DownloadControl::FailureSoFar() {
    std::lock_guard guard(lock_);
    return failure_;
}

std::int64_t DownloadControl::Done() {
    std::lock_guard guard(lock_);
    return done_;
}

DownloadState DownloadControl::Wrote(std::int64_t length, bool moreToFetch) {
    std::unique_lock guard(lock_);
    done_ += length;
    if (report_) report_(total_, done_);
    // A worker with nothing left to fetch has nothing to hold back: when it was the last one,
    // the download ends complete, paused or not.
    while (state_ == DownloadState::Paused && moreToFetch)
        changed_.wait_for(guard, kWaitStep);
    return state_;
}

DownloadState DownloadControl::WaitWhilePaused() {
    std::unique_lock guard(lock_);
    while (state_ == DownloadState::Paused)
        changed_.wait_for(guard, kWaitStep);
    return state_;
}

bool DownloadControl::WaitToRetry(std::chrono::milliseconds delay) {
    std::unique_lock guard(lock_);
    const std::uint64_t seen = controls_;
    // Any control ends the wait at once: a stop or a failure ends the range, a resume or a
    // StopAndReset asks for it again now.
    changed_.wait_for(guard, delay, [&] { return controls_ != seen || state_ != DownloadState::Running; });
    while (state_ == DownloadState::Paused)
        changed_.wait_for(guard, kWaitStep);
    return state_ == DownloadState::Running;
}

} // namespace sonavo::net
