#include "net/segmented_task_list.h"

#include <utility>

#include "net/download_task.h"

namespace sonavo::net {

namespace {

// Guards only the pointer to the process-wide list; each list has its own lock.
std::mutex currentGuard;
std::shared_ptr<SegmentedTaskList> current;

} // namespace

std::shared_ptr<SegmentedTaskList> SegmentedTaskList::Current() {
    std::lock_guard guard(currentGuard);
    if (!current) current = std::make_shared<SegmentedTaskList>();
    return current;
}

void SegmentedTaskList::Create() {
    auto list = std::make_shared<SegmentedTaskList>();
    std::lock_guard guard(currentGuard);
    current = std::move(list);
}

void SegmentedTaskList::Release() {
    std::shared_ptr<SegmentedTaskList> released;
    {
        std::lock_guard guard(currentGuard);
        released = std::move(current);
    }
    // Destroyed here, outside the guard, unless a running task still holds it.
}

int SegmentedTaskList::Append(std::shared_ptr<DownloadTask> task) {
    std::lock_guard guard(lock_);
    entries_.push_back(Entry{std::move(task), {}});
    return static_cast<int>(entries_.size());
}

std::shared_ptr<DownloadTask> SegmentedTaskList::Running(int number) {
    std::lock_guard guard(lock_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return nullptr;
    return entries_[static_cast<std::size_t>(number - 1)].task;
}

void SegmentedTaskList::MarkEnded(int number, std::optional<Failure> failure) {
    std::shared_ptr<DownloadTask> ended;
    std::lock_guard guard(lock_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return;
    Entry& entry = entries_[static_cast<std::size_t>(number - 1)];
    ended = std::move(entry.task);
    entry.failure = std::move(failure);
}

std::optional<Failure> SegmentedTaskList::TaskFailure(int number) {
    std::shared_ptr<DownloadTask> task;
    {
        std::lock_guard guard(lock_);
        if (number < 1 || number > static_cast<int>(entries_.size())) return {};
        const Entry& entry = entries_[static_cast<std::size_t>(number - 1)];
        if (!entry.task) return entry.failure;
        task = entry.task;
    }
    // Never take a task's lock under the list's lock.
    std::lock_guard taskGuard(task->lock);
    return task->failure;
}

int SegmentedTaskList::size() {
    std::lock_guard guard(lock_);
    return static_cast<int>(entries_.size());
}

} // namespace sonavo::net
