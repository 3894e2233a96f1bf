// SIGINT and SIGTERM end sonavo-cli within moments, whatever command runs: the encoders it
// started are ended, the files it was still writing are removed, what the log already shows is
// flushed, and the exit status is 128 + the signal (130, 143).
#pragma once

#include <functional>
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

// Adds a step to the ending (a file whose name is known only later, such as an update's
// download target). Steps run on the ending thread, before the registered leftovers go.
void AddEndingStep(std::function<void()> step);

// Ends the program now with the exit code: runs the ending steps, ends the registered children
// and removes the registered files (os/leftovers.h), flushes standard output and error, and
// leaves without running destructors, as worker threads may still be inside shared objects.
[[noreturn]] void EndNow(int exitCode);

} // namespace sonavo::cli
