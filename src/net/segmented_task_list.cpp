#include "net/segmented_task_list.h"

#include <chrono>
#include <utility>

#include "net/segmented_download.h"
#include "os/process_wide.h"

namespace sonavo::net {

namespace {

struct Lists {
    std::mutex lock; // guards the two members only; each list has its own lock
    std::shared_ptr<SegmentedTaskList> current;
    std::vector<std::shared_ptr<SegmentedTaskList>> released;
};

// Threads may still control a download while the process ends: never destroyed.
Lists& TheLists() {
    static os::ProcessWide<Lists> lists;
    return lists.get();
}

// A download's failure once it has ended; a stop is no failure.
std::optional<Failure> EndFailure(SegmentedDownload& download) {
    const auto outcome = download.WaitForOutcome(std::chrono::milliseconds(0));
    if (!outcome || outcome->ok() || outcome->failure().kind == FailureKind::Stopped) return std::nullopt;
    return outcome->failure();
}

} // namespace

SegmentedTaskList::~SegmentedTaskList() {
    for (Entry& entry : entries_)
        if (entry.download) entry.download->Stop();
    // Each download joins its threads as it is destroyed with entries_.
}

std::shared_ptr<SegmentedTaskList> SegmentedTaskList::Current() {
    Lists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    if (!lists.current) lists.current = std::make_shared<SegmentedTaskList>();
    return lists.current;
}

void SegmentedTaskList::Create() {
    auto list = std::make_shared<SegmentedTaskList>();
    Lists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    if (lists.current) lists.released.push_back(std::move(lists.current));
    lists.current = std::move(list);
}

void SegmentedTaskList::Release() {
    Lists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    if (lists.current) lists.released.push_back(std::move(lists.current));
}

int SegmentedTaskList::Append(std::shared_ptr<SegmentedDownload> download) {
    std::vector<std::shared_ptr<SegmentedDownload>> ended; // destroyed outside the lock
    std::lock_guard guard(lock_);
    Reap(ended);
    entries_.push_back(Entry{std::move(download), {}});
    return static_cast<int>(entries_.size());
}

void SegmentedTaskList::Reap(std::vector<std::shared_ptr<SegmentedDownload>>& ended) {
    for (Entry& entry : entries_) {
        if (!entry.download || !entry.download->Ended()) continue;
        entry.failure = EndFailure(*entry.download);
        ended.push_back(std::move(entry.download));
    }
}

std::shared_ptr<SegmentedDownload> SegmentedTaskList::Running(int number) {
    std::lock_guard guard(lock_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return nullptr;
    const std::shared_ptr<SegmentedDownload>& download =
        entries_[static_cast<std::size_t>(number - 1)].download;
    if (!download || download->Ended()) return nullptr;
    return download;
}

void SegmentedTaskList::MarkRefused(int number, Failure failure) {
    std::shared_ptr<SegmentedDownload> refused; // destroyed outside the lock
    std::lock_guard guard(lock_);
    if (number < 1 || number > static_cast<int>(entries_.size())) return;
    Entry& entry = entries_[static_cast<std::size_t>(number - 1)];
    refused = std::move(entry.download);
    entry.failure = std::move(failure);
}

std::optional<Failure> SegmentedTaskList::TaskFailure(int number) {
    std::shared_ptr<SegmentedDownload> download;
    {
        std::lock_guard guard(lock_);
        if (number < 1 || number > static_cast<int>(entries_.size())) return std::nullopt;
        const Entry& entry = entries_[static_cast<std::size_t>(number - 1)];
        if (!entry.download) return entry.failure;
        download = entry.download;
    }
    if (download->Ended()) return EndFailure(*download);
    return download->FailureSoFar();
}

int SegmentedTaskList::size() {
    std::lock_guard guard(lock_);
    return static_cast<int>(entries_.size());
}

void JoinAllSegmentedDownloads() {
    std::vector<std::shared_ptr<SegmentedTaskList>> all;
    {
        Lists& lists = TheLists();
        std::lock_guard guard(lists.lock);
        all = std::move(lists.released);
        lists.released.clear();
        if (lists.current) all.push_back(std::exchange(lists.current, nullptr));
    }
    // Stop all first, so the joins take about a second in all, not a second each.
    for (const auto& list : all)
        for (int number = 1; number <= list->size(); ++number)
            if (auto download = list->Running(number)) download->Stop();
    all.clear(); // each list joins its downloads as it goes
}

} // namespace sonavo::net
