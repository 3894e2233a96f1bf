/*
 * Runs a routine on a detached thread and reports its end through a State that the thread and the
 * handle's copies own together. Either side may go first, and dropping a handle does not stop the
 * thread.
 */
#include "toolkit/worker_thread.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace sonavo {

struct WorkerHandle::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;

    void MarkFinished() {
        {
            // Set under the mutex, so a waiter cannot check the flag, miss the notification and
            // then sleep on.
            std::lock_guard lock(mutex);
            finished = true;
        }
        ended.notify_all();
    }
};

bool WorkerHandle::WaitFor(std::chrono::milliseconds timeout) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    auto done = [this] { return state_->finished; };
    // Zero and negative time-outs both wait without limit, so a computed remainder must not reach
    // 0 by accident.
    if (timeout.count() <= 0) {
        state_->ended.wait(lock, done);
        return true;
    }
    return state_->ended.wait_for(lock, timeout, done);
}

bool WorkerHandle::Finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

WorkerHandle StartWorkerThread(std::function<void()> routine) {
    WorkerHandle handle;
    auto state = std::make_shared<WorkerHandle::State>();
    try {
        std::thread([state, routine = std::move(routine)] {
            // Marks the end also when the routine leaves by an exception.
            struct EndMark {
                WorkerHandle::State& state;
                ~EndMark() { state.MarkFinished(); }
            } endMark{*state};
            if (routine) routine();
        }).detach();
    } catch (const std::system_error&) {
        return handle;
    }
    // Filled in only once the thread runs, so a handle that tests true has a State that will be
    // marked.
    handle.state_ = std::move(state);
    return handle;
}

} // namespace sonavo
