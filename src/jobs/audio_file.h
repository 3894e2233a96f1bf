// The requests both jobs make, each retried on a transient failure with a line in the log:
// the JSON queries, and the audio streamed into its file.
#pragma once

#include <semaphore>
#include <stop_token>
#include <string>

#include "jobs/job_events.h"
#include "jobs/job_progress.h"
#include "jobs/job_request.h"
#include "jobs/stored_tracks.h"
#include "mp3/mp3_conversion.h"
#include "net/file_fetch.h"
#include "net/json_document.h"
#include "os/result.h"

namespace sonavo::jobs {

// What the steps of one job share.
struct JobContext {
    JobEvents& events;
    const JobOptions& options;
    std::stop_token stop;
    JobProgress* progress = nullptr;
    // The wait before each retry of a request; empty: a sleep unless stopped.
    net::RetryWait waitToRetry = {};
    // The track that retry lines name, while they come before the track's own first line.
    const TrackLabel* retryingTrack = nullptr;
    // Taken around each MP3 conversion; none: no limit.
    std::counting_semaphore<kMaxParallelTracks>* encoders = nullptr;

    bool Stopped() const { return stop.stop_requested(); }
};

// Loads the JSON at the address into the document (empty after a failure).
Status LoadJson(net::JsonDocument& document, const std::string& address, const JobContext& job);

// The audio address the platform gives for the track (its audio query's "//data.src"), empty
// when its reply has none; the query's failure when it failed.
Result<std::string> QueryAudioAddress(const std::string& trackId, const JobContext& job);

// Streams the audio at the address (GBK, trimmed by the caller) into the target: through
// "<target>.part", resumed from there, renamed over the target only when whole, so a cut file
// never stands under a track's name. Progress goes to the job's counters.
Result<net::FetchedFile> FetchAudioFile(const std::string& audioAddress, const std::string& targetPath,
                                        const JobContext& job);

// The files a job leaves of each track with these MP3 options.
WantedFiles WantedFilesFor(const mp3::Mp3Options& options);

} // namespace sonavo::jobs
