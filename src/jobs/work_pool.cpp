#include "jobs/work_pool.h"

#include <utility>

namespace sonavo::jobs {

WorkPool::WorkPool(int threads) {
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
}

WorkPool::~WorkPool() {
    for (std::jthread& thread : threads_)
        thread.request_stop();
    threads_.clear(); // joins
}

void WorkPool::Submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void WorkPool::Run(std::stop_token stop) {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            // A stop ends the thread only once the queue is empty: handed-out work is always run.
            ready_.wait(lock, stop, [this] { return !queue_.empty(); });
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

} // namespace sonavo::jobs
