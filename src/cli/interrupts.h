// SIGINT and SIGTERM end sonavo-cli within moments, whatever command runs: the encoders it
// started are ended, the files it was still writing are removed, what the log already shows is
// flushed, and the exit status is 128 + the signal (130, 143).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace sonavo::cli {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it,
// and waits for them on a thread of its own. Make it first in main, before any thread starts.
class InterruptWatch {
  public:
    InterruptWatch();
    ~InterruptWatch(); // stops watching; the signals stay blocked up to the process end
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

  private:
    std::jthread watcher_;
};

// The download job running now, which SIGINT and SIGTERM stop as the window's stop does before
// the program ends, so that it writes what it writes at a stop (an album's playlist with the
// tracks stored so far). The ending waits for it at most the grace, then goes on without it.
// One at a time, on the thread that runs the job.
class InterruptibleJob {
  public:
    explicit InterruptibleJob(std::chrono::milliseconds grace);
    ~InterruptibleJob(); // the job is no longer waited for
    InterruptibleJob(const InterruptibleJob&) = delete;
    InterruptibleJob& operator=(const InterruptibleJob&) = delete;

    // The job's stop, asked for by a signal.
    std::stop_token token() const { return token_; }
    // The job has returned. When a signal stopped it, this never returns: the thread that took
    // the signal ends the program with its exit status.
    void Ended();

  private:
    std::stop_token token_;
};

// Adds a step to the ending (a file whose name is known only later, such as an update's
// download target). Steps run on the ending thread, before the registered leftovers go.
void AddEndingStep(std::function<void()> step);

// Ends the program now with the exit code: runs the ending steps, ends the registered children
// and removes the registered files (os/leftovers.h), flushes standard output and error, and
// leaves without running destructors, as worker threads may still be inside shared objects.
[[noreturn]] void EndNow(int exitCode);

} // namespace sonavo::cli
