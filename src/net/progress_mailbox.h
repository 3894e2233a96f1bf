// Progress reports of one download, handed from the downloader's threads to the one thread
// that shows them. Posting never waits for that thread (which may itself wait for the window):
// a chunk report replaces the chunk report before it while that one is still unread, so the
// box stays small however fast chunks arrive. The report that completes the file and the end
// report are kept, in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace sonavo::net {

struct ProgressReport {
    int task = 0;
    int event = 0; // as the downloader reports it: 1 chunk written, 0 complete, -1 failed
    std::int64_t total = 0;
    std::int64_t done = 0;

    bool IsEnd() const { return event != 1; }
    // A chunk report with more to come: a later one says all it says.
    bool IsInBetween() const { return event == 1 && total > 0 && done < total; }
    bool operator==(const ProgressReport&) const = default;
};

class ProgressMailbox {
  public:
    void Post(const ProgressReport& report);
    // The unread reports, oldest first; the box is empty afterwards.
    std::vector<ProgressReport> Take();
    // Waits until a report is unread; false when stopped first.
    bool WaitForReport(std::stop_token stop);
    // Waits until an end report is unread, at most timeout; true when one is.
    bool WaitForEnd(std::stop_token stop, std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable_any posted_;
    std::vector<ProgressReport> unread_;
    bool endUnread_ = false;
};

} // namespace sonavo::net
