// The one adapter between the jobs and the window: it reads a job's request from the boxes
// and turns the job's events into the log lines, captions and message boxes the user knows.
// The window and sonavo-cli (through the console toolkit) both use it, so their logs are the
// same.
#pragma once

#include "jobs/download_jobs.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

// The request as the boxes read now (the address boxes, the page boxes, the check boxes).
AlbumRequest ReadAlbumRequest(Toolkit& tk);
TrackRequest ReadTrackRequest(Toolkit& tk);

enum class JobKind { Album, Track };

class WindowJobLog : public JobEvents {
  public:
    WindowJobLog(Toolkit& tk, JobKind kind);

    void Started() override;
    void Refused(Refusal refusal) override;
    void RunDirectoryUnlockable(const os::RunDirectoryLockProblem& problem) override;
    void PageStarted(const std::string& pageAddress) override;
    void PageUnreadable() override;
    void AlbumEnded(long long pageNumber) override;
    void TrackPageRead(const std::string& pageAddress, const std::string& title) override;
    void TrackStarted(const TrackLabel& track, const std::string& audioAddress) override;
    void TrackSkipped(const TrackLabel& track) override;
    void Retrying(const TrackLabel* track, int retryNumber, int retries, const Failure& failure,
                  std::chrono::milliseconds delay) override;
    void TrackFailed(const TrackLabel& track, bool noAddress, const std::optional<Failure>& why) override;
    void TrackStored(const TrackLabel& track, mp3::Mp3Result mp3) override;
    void TrackConverted(const TrackLabel& track, mp3::Mp3Result mp3) override;
    void Finished(const JobOutcome& outcome) override;

  private:
    void Log(const std::string& gbkText);
    // The line after a track's own when its MP3 could not be made.
    void LogMp3Failure(mp3::Mp3Result mp3);

    Toolkit& tk_;
    const JobKind kind_;
};

// A short GBK text naming the failure for a log line ("HTTP 503", "连接中断", ...).
std::string FailureText(const Failure& failure);

} // namespace sonavo::jobs
