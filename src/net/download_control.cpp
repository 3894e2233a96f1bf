#include "net/download_control.h"

#include <utility>

namespace sonavo::net {

namespace {

// Every wait ends as soon as what it waits for has happened; this is only its upper bound,
// after which the condition is read again.
constexpr auto kWaitStep = std::chrono::milliseconds(100);

} // namespace

DownloadControl::DownloadControl(std::int64_t total, ChunkReport report)
    : report_(std::move(report)), total_(total) {}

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
    std::stop_source pass;
    {
        std::lock_guard guard(lock_);
        if (state_ != DownloadState::Failed) state_ = DownloadState::Stopped;
        ++controls_;
        changed_.notify_all();
        pass = pass_;
    }
    // Outside the lock: the callbacks wake the workers, which may take it.
    end_.request_stop();
    pass.request_stop();
}

void DownloadControl::StopAndReset() {
    std::lock_guard guard(lock_);
    if (state_ != DownloadState::Failed && state_ != DownloadState::Stopped) state_ = DownloadState::Running;
    ++controls_;
    changed_.notify_all();
}

void DownloadControl::Fail(Failure why) {
    std::stop_source pass;
    {
        std::lock_guard guard(lock_);
        if (!failure_) failure_ = std::move(why);
        state_ = DownloadState::Failed;
        changed_.notify_all();
        pass = pass_;
    }
    end_.request_stop();
    pass.request_stop();
}

void DownloadControl::Restart(RestartReason why) {
    std::stop_source pass;
    {
        std::lock_guard guard(lock_);
        if (state_ == DownloadState::Stopped || state_ == DownloadState::Failed) return;
        if (restart_ == RestartReason::None) restart_ = why;
        changed_.notify_all();
        pass = pass_;
    }
    pass.request_stop();
}

RestartReason DownloadControl::RestartAsked() {
    std::lock_guard guard(lock_);
    if (state_ == DownloadState::Stopped || state_ == DownloadState::Failed) return RestartReason::None;
    return restart_;
}

bool DownloadControl::BeginPass(std::int64_t total) {
    std::lock_guard guard(lock_);
    if (state_ == DownloadState::Stopped || state_ == DownloadState::Failed) return false;
    restart_ = RestartReason::None;
    total_ = total;
    done_ = 0;
    pass_ = std::stop_source();
    return true;
}

std::stop_token DownloadControl::StopToken() {
    std::lock_guard guard(lock_);
    return pass_.get_token();
}

std::int64_t DownloadControl::total() {
    std::lock_guard guard(lock_);
    return total_;
}

DownloadState DownloadControl::WorkerState() const {
    return restart_ != RestartReason::None ? DownloadState::Stopped : state_;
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
    while (WorkerState() == DownloadState::Paused && moreToFetch)
        changed_.wait_for(guard, kWaitStep);
    return WorkerState();
}

DownloadState DownloadControl::WaitWhilePaused() {
    std::unique_lock guard(lock_);
    while (WorkerState() == DownloadState::Paused)
        changed_.wait_for(guard, kWaitStep);
    return WorkerState();
}

bool DownloadControl::WaitToRetry(std::chrono::milliseconds delay) {
    std::unique_lock guard(lock_);
    const std::uint64_t seen = controls_;
    // Any control ends the wait at once: a stop or a failure ends the range, a resume or a
    // StopAndReset asks for it again now.
    changed_.wait_for(guard, delay,
                      [&] { return controls_ != seen || WorkerState() != DownloadState::Running; });
    while (WorkerState() == DownloadState::Paused)
        changed_.wait_for(guard, kWaitStep);
    return WorkerState() == DownloadState::Running;
}

} // namespace sonavo::net
