// The numbered downloads of SegmentedDownloader: one entry per Start, numbered from 1, never
// removed while the list lives. The list owns the downloads it numbers; an ended one is
// destroyed (its threads joined) at a later Append, keeping its failure. A released list keeps
// its downloads running, owned by the process until JoinAllSegmentedDownloads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "os/result.h"

namespace sonavo::net {

class SegmentedDownload;

class SegmentedTaskList {
  public:
    ~SegmentedTaskList(); // stops and joins what still runs

    // The process-wide list; created on first use when start-up has not created it.
    static std::shared_ptr<SegmentedTaskList> Current();
    static void Create();  // a new, empty process-wide list; the old one is released
    static void Release(); // its running downloads go on

    // Appends a download (or a refused start for null); its number.
    int Append(std::shared_ptr<SegmentedDownload> download);
    // The download while it runs; null for a number outside the list, a refused start or an
    // ended download.
    std::shared_ptr<SegmentedDownload> Running(int number);
    // A refused start or a download that could not be launched: the entry keeps the reason.
    void MarkRefused(int number, Failure failure);
    // Why the download failed; nothing while it has not.
    std::optional<Failure> TaskFailure(int number);
    int size();

  private:
    struct Entry {
        std::shared_ptr<SegmentedDownload> download; // null once ended and reaped, or refused
        std::optional<Failure> failure;
    };
    // Destroys the downloads that have ended, keeping their failures.
    void Reap(std::vector<std::shared_ptr<SegmentedDownload>>& ended);

    std::mutex lock_;
    std::vector<Entry> entries_;
};

// Stops every download of every list, released or not, and joins their threads: the last step
// of a program that started any.
void JoinAllSegmentedDownloads();

} // namespace sonavo::net
