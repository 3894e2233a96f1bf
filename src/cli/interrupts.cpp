#include "cli/interrupts.h"

#include <cerrno>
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
            if (signal == SIGINT || signal == SIGTERM) EndNow(128 + signal);
        }
    });
}

InterruptWatch::~InterruptWatch() = default;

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
