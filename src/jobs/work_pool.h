// Threads that run handed-out work in the order it was handed out: one is started whenever work
// is handed out that no free thread will take, up to a fixed number. Each thread keeps its own
// connections (libcurl handles are recycled per thread), so the tracks one thread fetches one
// after another reuse its connection, and a job that never has more work at once than its first
// few threads take uses only those (and their connections).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace sonavo::jobs {

class WorkPool {
  public:
    explicit WorkPool(int maxThreads);
    // Runs the work still queued, then ends and joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues work, from the thread that owns the pool. then, when given, runs on the same thread
    // after it, once that thread counts as free: what then releases may let the owner submit
    // more work, which that thread takes instead of a new one.
    void Submit(std::function<void()> work, std::function<void()> then = {});

  private:
    struct Work {
        std::function<void()> work;
        std::function<void()> then;
    };

    void Run(std::stop_token stop);

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<Work> queue_;
    std::size_t free_ = 0;              // threads waiting for work or about to
    std::vector<std::jthread> threads_; // last: they end before what they use
};

} // namespace sonavo::jobs
