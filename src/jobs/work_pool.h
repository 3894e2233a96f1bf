// A fixed set of threads that run handed-out work in the order it was handed out. Each thread
// keeps its own connections (libcurl handles are recycled per thread), so the tracks one
// thread fetches one after another reuse its connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sonavo::jobs {

class WorkPool {
  public:
    explicit WorkPool(int threads);
    // Runs the work still queued, then ends and joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void Submit(std::function<void()> work);

  private:
    void Run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::jthread> threads_; // last: they end before what they use
};

} // namespace sonavo::jobs
