// The two download jobs: each runs a typed request and reports to a sink of events; the
// routines of 按钮6 read the request from the window and log into it.
#pragma once

#include <stop_token>

#include "jobs/job_events.h"
#include "jobs/job_progress.h"
#include "jobs/job_request.h"
#include "mp3/mp3_conversion.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

struct JobOutcome {
    bool refused = false; // the input checks stopped the job
    bool stopped = false; // a stop ended the job early
    int stored = 0;       // tracks written
    int skipped = 0;      // tracks stored by an earlier job and still there
    int failed = 0;       // tracks that could not be fetched or written
    int failedPages = 0;  // album pages whose track list could not be loaded
    // The MP3 step of the stored tracks, when 选择框_mp3 asked for it.
    int mp3Made = 0;
    int mp3EncoderMissing = 0; // no .mp3: no encoder could be installed
    int mp3EncoderFailed = 0;  // no .mp3: the encoder failed

    // Counts one stored track's conversion.
    void Count(mp3::Mp3Result result) {
        switch (result) {
        case mp3::Mp3Result::NotAsked:
        case mp3::Mp3Result::Stopped: // the job's stop, not a missing MP3
            break;
        case mp3::Mp3Result::Made:
            ++mp3Made;
            break;
        case mp3::Mp3Result::EncoderMissing:
            ++mp3EncoderMissing;
            break;
        case mp3::Mp3Result::EncoderFailed:
            ++mp3EncoderFailed;
            break;
        }
    }
    int Mp3NotMade() const { return mp3EncoderMissing + mp3EncoderFailed; }
};

// The jobs. The toolkit is the MP3 step's (it reads its check boxes and may install the
// encoder); a stop ends the job within a second, keeping the partial file of the track in
// flight for a later resume.
// The counters, when given, show how far the job has come while it runs.
JobOutcome RunAlbumJob(const AlbumRequest& request, JobEvents& events, Toolkit& tk, std::stop_token stop = {},
                       JobProgress* progress = nullptr);
JobOutcome RunTrackJob(const TrackRequest& request, JobEvents& events, Toolkit& tk, std::stop_token stop = {},
                       JobProgress* progress = nullptr);

// The routines of the worker thread started by 按钮6: the request as the window's boxes read
// now, the events written into the window.
JobOutcome AlbumDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);
JobOutcome SingleTrackDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);

} // namespace sonavo::jobs
