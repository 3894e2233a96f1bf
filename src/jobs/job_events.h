// What a running download job reports, in the order it happens. The job says what happened;
// a sink decides how it is shown (the window's log box and captions, or nothing at all).
// Called on the job's own thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "jobs/job_request.h"
#include "mp3/mp3_conversion.h"
#include "os/result.h"
#include "os/run_directory_lock.h"

namespace sonavo::jobs {

struct JobOutcome;

// Names a track in the log: the album job uses folder + file name, the single-track job the
// author and the title.
struct TrackLabel {
    std::string folder;   // album: the category's folder as it stands (perhaps empty)
    std::string fileName; // album: number + "." + title (without ".m4a")
    std::string author;   // single track
    std::string title;    // single track: the title, fitted for a file name
};

class JobEvents {
  public:
    virtual ~JobEvents() = default;

    virtual void Started() = 0;
    virtual void Refused(Refusal refusal) = 0;
    // The job refused to start as the run directory could not be locked, for another reason than
    // another job holding it (that is Refused(Refusal::RunDirectoryBusy)).
    virtual void RunDirectoryUnlockable(const os::RunDirectoryLockProblem& problem) = 0;

    // Album pages.
    virtual void PageStarted(const std::string& pageAddress) = 0;
    virtual void PageUnreadable() = 0;
    // The page had no tracks after another page, or it starts a range from page 2 on: the album
    // has no more pages.
    virtual void AlbumEnded(long long pageNumber) = 0;

    // The single-track job read the track's page.
    virtual void TrackPageRead(const std::string& pageAddress, const std::string& title) = 0;

    // A track: started (its audio address known, perhaps empty), then exactly one of stored,
    // failed or skipped. Retries come between start and end (those of the audio query before
    // the start, naming the track: `track` is set). Progress goes into the job's counters
    // (job_progress.h) instead.
    virtual void TrackStarted(const TrackLabel& track, const std::string& audioAddress) = 0;
    virtual void TrackSkipped(const TrackLabel& track) = 0;
    virtual void Retrying(const TrackLabel* track, int retryNumber, int retries, const Failure& failure,
                          std::chrono::milliseconds delay) = 0;
    // noAddress: there is no audio address for the track. why: the failure of its audio query
    // or of its download; nothing when the platform's reply had no audio address.
    virtual void TrackFailed(const TrackLabel& track, bool noAddress, const std::optional<Failure>& why) = 0;
    virtual void TrackStored(const TrackLabel& track, mp3::Mp3Result mp3) = 0;
    // In place of a track's lines: an earlier job stored its .m4a (named by the label), and
    // this job only made its MP3 from it.
    virtual void TrackConverted(const TrackLabel& track, mp3::Mp3Result mp3) = 0;

    virtual void Finished(const JobOutcome& outcome) = 0;
};

} // namespace sonavo::jobs
