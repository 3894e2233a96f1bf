// The two download jobs: each runs a typed request and reports to a sink of events (the window's
// side of them: toolkit/window_jobs.h).
#pragma once

#include <stop_token>

#include "jobs/job_events.h"
#include "jobs/job_outcome.h"
#include "jobs/job_progress.h"
#include "jobs/job_request.h"

namespace sonavo::jobs {

// The jobs. A stop ends the job within a second, keeping the partial file of the track in
// flight for a later resume. The counters, when given, show how far the job has come while it
// runs.
JobOutcome RunAlbumJob(const AlbumRequest& request, JobEvents& events, std::stop_token stop = {},
                       JobProgress* progress = nullptr);
JobOutcome RunTrackJob(const TrackRequest& request, JobEvents& events, std::stop_token stop = {},
                       JobProgress* progress = nullptr);

} // namespace sonavo::jobs
