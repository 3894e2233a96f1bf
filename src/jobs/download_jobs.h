// The two download jobs: each runs a typed request and reports to a sink of events; the
// routines of 按钮6 read the request from the window and log into it.
#pragma once

#include <stop_token>

#include "jobs/job_events.h"
#include "jobs/job_outcome.h"
#include "jobs/job_progress.h"
#include "jobs/job_request.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

// The jobs. A stop ends the job within a second, keeping the partial file of the track in
// flight for a later resume. The counters, when given, show how far the job has come while it
// runs.
JobOutcome RunAlbumJob(const AlbumRequest& request, JobEvents& events, std::stop_token stop = {},
                       JobProgress* progress = nullptr);
JobOutcome RunTrackJob(const TrackRequest& request, JobEvents& events, std::stop_token stop = {},
                       JobProgress* progress = nullptr);

// The routines of the worker thread started by 按钮6: the request as the window's boxes read
// now, the events written into the window.
JobOutcome AlbumDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);
JobOutcome SingleTrackDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);

} // namespace sonavo::jobs
