#include "jobs/work_pool.h"

#include <algorithm>
#include <utility>

namespace sonavo::jobs {

WorkPool::WorkPool(int maxThreads) : maxThreads_(static_cast<std::size_t>(std::max(maxThreads, 1))) {}

WorkPool::~WorkPool() {
    // Only the owner starts threads, and it is here: the list no longer changes.
    for (std::jthread& thread : threads_)
        thread.request_stop();
    threads_.clear(); // joins
}

void WorkPool::Submit(std::function<void()> work, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(work), std::move(then)});
    // A free thread that was woken counts as free until it takes its work, so this is the work
    // that no thread will take.
    if (queue_.size() > free_ && threads_.size() < maxThreads_)
        threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
    else
        ready_.notify_one();
}

void WorkPool::Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++free_;
    for (;;) {
        // A stop ends the thread only once the queue is empty: handed-out work is always run.
        ready_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;
        Work next = std::move(queue_.front());
        queue_.pop_front();
        --free_;
        lock.unlock();
        next.work();
        lock.lock();
        ++free_;
        if (next.then) {
            lock.unlock();
            next.then();
            lock.lock();
        }
    }
}

} // namespace sonavo::jobs
