/*
 * Runs one track from address query to MP3, or finishes one stored earlier. Both entry points
 * share MakeMp3, which takes an encoder slot, converts and counts the conversion, while the track
 * itself is counted separately at the end of each path. Results go out through the job's events
 * and progress, and the keeper does the recording.
 */
#include "jobs/track_step.h"

#include <optional>

#include "mp3/mp3_conversion.h"
#include "net/file_fetch.h"
#include "text/gbk_text.h"

namespace sonavo::jobs {

namespace {

// Makes the MP3 of the track's stored .m4a, with one of the job's encoders when it limits them.
mp3::Mp3Result MakeMp3(const JobContext& job, const TrackTask& task, TrackKeeper& keeper) {
    if (job.encoders) job.encoders->acquire();
    const mp3::Mp3Result mp3 = mp3::ConvertToMp3(task.target, job.options.mp3, job.stop);
    if (job.encoders) job.encoders->release();
    job.progress->CountMp3(mp3);
    // A record that cannot be written costs only a second download later.
    if (mp3 == mp3::Mp3Result::Made) keeper.RecordMp3Left(task);
    return mp3;
}

// An empty reason means the query itself succeeded but returned an empty address.
TrackEnd Fail(const JobContext& job, const TrackTask& task, bool noAddress,
              const std::optional<Failure>& why) {
    job.events.TrackFailed(task.label, noAddress, why);
    job.progress->CountTrack(&JobProgress::failed);
    return TrackEnd::Failed;
}

} // namespace

TrackEnd DownloadTrack(const JobContext& job, TrackTask& task, TrackKeeper& keeper) {
    // The job is const, so a copy carries the label pointer, and only this query sees it.
    JobContext query = job;
    query.retryingTrack = &task.label;
    const Result<std::string> queried = QueryAudioAddress(task.trackId, query);
    if (job.Stopped()) return TrackEnd::Stopped;
    const std::string audioAddress = queried ? *queried : std::string();
    job.events.TrackStarted(task.label, audioAddress);
    if (audioAddress.empty())
        return Fail(job, task, true, queried ? std::nullopt : std::optional(queried.failure()));

    // This may change the label, so lines reported from here on can name the track differently
    // from its start line.
    keeper.PrepareFolder(task.label);
    const Result<net::FetchedFile> fetched = FetchAudioFile(text::Trim(audioAddress), task.target, job);
    if (!fetched) {
        if (fetched.failure().kind == FailureKind::Stopped) return TrackEnd::Stopped;
        return Fail(job, task, false, fetched.failure());
    }
    keeper.Record(task, fetched->size);
    // The argument is evaluated first, so the stored line appears only after the conversion has
    // ended.
    job.events.TrackStored(task.label, MakeMp3(job, task, keeper));
    job.progress->CountTrack(&JobProgress::stored);
    return TrackEnd::Stored;
}

TrackEnd FinishEarlierTrack(const JobContext& job, const TrackTask& task, bool complete,
                            TrackKeeper& keeper) {
    if (complete) {
        job.events.TrackSkipped(task.label);
    } else {
        const mp3::Mp3Result mp3 = MakeMp3(job, task, keeper);
        // No MP3 asked for: nothing was done to the track.
        if (mp3 == mp3::Mp3Result::NotAsked)
            job.events.TrackSkipped(task.label);
        else
            job.events.TrackConverted(task.label, mp3);
    }
    // Counted as skipped even when an MP3 was just made or its conversion failed.
    job.progress->CountTrack(&JobProgress::skipped);
    return TrackEnd::Skipped;
}

} // namespace sonavo::jobs
