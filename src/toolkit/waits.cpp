/*
 * Blocks the calling thread in steps of at most 10 ms and calls ProcessEvents between them, so its
 * window keeps reacting. One wait ends at a deadline, the other when a worker ends, its time-out
 * passes or a stop is requested. Event handlers can run inside these waits, so a caller must
 * expect to be entered again.
 */
#include "toolkit/waits.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sonavo {

namespace {

using Clock = std::chrono::steady_clock;
// Longest stretch without serving the thread's messages.
constexpr std::chrono::milliseconds kStep{10};

} // namespace

bool DelayWithMessages(Toolkit& toolkit, std::int64_t interval, int unit) {
    std::int64_t perUnit = 1;
    switch (unit) {
    case 1:
        perUnit = 1000;
        break;
    case 2:
        perUnit = 60000;
        break;
    case 3:
        perUnit = 3600000;
        break;
    default:
        break;
    }
    // An interval of 2 with unit 1 gives 2 * 1000 = 2000 ms. A negative interval counts as 0 and
    // still serves the messages once.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(interval, 0) * perUnit);
    while (true) {
        toolkit.ProcessEvents();
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, deadline - now));
    }
    return true;
}

bool WaitWithMessages(Toolkit& toolkit, const WorkerHandle& handle, int timeoutMs, int /*flag*/) {
    return WaitWithMessages(toolkit, handle, timeoutMs, std::stop_token{});
}

bool WaitWithMessages(Toolkit& toolkit, const WorkerHandle& handle, int timeoutMs, std::stop_token stop) {
    // No thread was started: nothing will ever signal.
    if (!handle) return false;
    const auto start = Clock::now();
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    // Each step is at most kStep, so a stop is seen within that.
    while (!stop.stop_requested()) {
        auto step = kStep;
        if (timeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(timeout - (Clock::now() - start));
            // Held to 1 ms or more: a remainder below that truncates to 0, which WaitFor takes as
            // no time-out at all.
            step = std::clamp(left, std::chrono::milliseconds(1), kStep);
        }
        if (handle.WaitFor(step)) return true;
        toolkit.ProcessEvents();
        // The worker may have ended while messages were served, so its state is asked once more.
        if (timeoutMs > 0 && Clock::now() - start >= timeout) return handle.Finished();
    }
    return false;
}

} // namespace sonavo
