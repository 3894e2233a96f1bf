// placeholder until the single-track job is written
#include "jobs/download_jobs.h"

namespace sonavo::jobs {
JobOutcome SingleTrackDownloadJob(Toolkit&) { return {}; }
} // namespace sonavo::jobs
