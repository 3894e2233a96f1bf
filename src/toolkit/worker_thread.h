// Worker threads: started at once, never joined; a handle can be waited on with a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace sonavo {

class WorkerHandle {
  public:
    WorkerHandle() = default;
    explicit operator bool() const { return state_ != nullptr; }
    // True when the thread has ended within the time-out (0: no time-out).
    bool WaitFor(std::chrono::milliseconds timeout) const;
    bool Finished() const;

    struct State;

  private:
    friend WorkerHandle StartWorkerThread(std::function<void()> routine);
    std::shared_ptr<State> state_;
};

// Empty handle when no thread could be created.
WorkerHandle StartWorkerThread(std::function<void()> routine);

} // namespace sonavo
