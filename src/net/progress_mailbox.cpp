/*
 * Queues reports under one mutex; the waits only watch the queue, and Take alone empties it.
 */
#include "net/progress_mailbox.h"

#include <utility>

namespace sonavo::net {

void ProgressMailbox::Post(const ProgressReport& report) {
    {
        std::lock_guard lock(mutex_);
        // Unread 10 of 100 gives way to 20 of 100; 100 of 100 is appended.
        if (report.IsInBetween() && !unread_.empty() && unread_.back().IsInBetween()) {
            unread_.back() = report;
        } else {
            unread_.push_back(report);
        }
        if (report.IsEnd()) endUnread_ = true;
    }
    // Both waits share this condition with different predicates, so waking one thread could pick
    // the wrong one.
    posted_.notify_all();
}

std::vector<ProgressReport> ProgressMailbox::Take() {
    std::lock_guard lock(mutex_);
    endUnread_ = false;
    return std::exchange(unread_, {});
}

bool ProgressMailbox::WaitForReport(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // True even after a stop if a report is unread.
    return posted_.wait(lock, stop, [this] { return !unread_.empty(); });
}

bool ProgressMailbox::WaitForEnd(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, stop, timeout, [this] { return endUnread_; });
}

} // namespace sonavo::net
