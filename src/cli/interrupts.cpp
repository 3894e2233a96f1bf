#include "cli/interrupts.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "os/leftovers.h"
#include "os/process_wide.h"

namespace sonavo::cli {

namespace {

// How often the watcher looks whether it should stop; a signal ends its wait at once.
constexpr long kStopCheckNanoseconds = 50'000'000;

sigset_t InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

struct EndingSteps {
    std::mutex mutex;
    std::vector<std::function<void()>> steps;
};

EndingSteps& Steps() {
    // Never destroyed: the ending may run while the main thread is already leaving.
    static os::ProcessWide<EndingSteps> steps;
    return steps.get();
}

// The job that a signal stops before the ending, shared by its thread and the watcher.
struct RunningJob {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::stop_source stop;
    std::chrono::milliseconds grace{0};
};

RunningJob& Job() {
    static os::ProcessWide<RunningJob> job;
    return job.get();
}

// On the watcher: asks the running job to stop and waits, bounded, until it has returned. Only
// the job's own thread is waited for, and it takes nothing of the watcher's while it ends.
void StopRunningJob() {
    RunningJob& job = Job();
    std::unique_lock lock(job.mutex);
    if (!job.running) return;
    job.stop.request_stop();
    job.changed.wait_for(lock, job.grace, [&job] { return !job.running; });
}

} // namespace

InterruptWatch::InterruptWatch() {
    const sigset_t signals = InterruptSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A signal handler may do next to nothing; a thread that takes the signal out of the
    // pending set may do everything the ending needs.
    watcher_ = std::jthread([signals](std::stop_token stop) {
        const timespec interval{0, kStopCheckNanoseconds};
        while (!stop.stop_requested()) {
            const int signal = ::sigtimedwait(&signals, nullptr, &interval);
            if (signal == SIGINT || signal == SIGTERM) {
                StopRunningJob();
                EndNow(128 + signal);
            }
        }
    });
}

InterruptWatch::~InterruptWatch() = default;

InterruptibleJob::InterruptibleJob(std::chrono::milliseconds grace) {
    RunningJob& job = Job();
    std::lock_guard lock(job.mutex);
    job.stop = std::stop_source();
    job.grace = grace;
    job.running = true;
    token_ = job.stop.get_token();
}

InterruptibleJob::~InterruptibleJob() {
    RunningJob& job = Job();
    {
        std::lock_guard lock(job.mutex);
        job.running = false;
    }
    job.changed.notify_all();
}

void InterruptibleJob::Ended() {
    RunningJob& job = Job();
    bool stopped = false;
    {
        std::lock_guard lock(job.mutex);
        job.running = false;
        stopped = job.stop.stop_requested();
    }
    job.changed.notify_all();
    // The watcher ends the program now; going on here would race it to the exit.
    while (stopped)
        ::pause();
}

void AddEndingStep(std::function<void()> step) {
    EndingSteps& ending = Steps();
    std::lock_guard lock(ending.mutex);
    ending.steps.push_back(std::move(step));
}

void EndNow(int exitCode) {
    {
        EndingSteps& ending = Steps();
        std::lock_guard lock(ending.mutex);
        for (const auto& step : ending.steps)
            step();
    }
    os::EndLeftovers();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(exitCode);
}

} // namespace sonavo::cli
