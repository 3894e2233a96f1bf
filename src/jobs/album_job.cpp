// placeholder until the album job is written
#include "jobs/download_jobs.h"

namespace sonavo::jobs {
JobOutcome AlbumDownloadJob(Toolkit&) { return {}; }
} // namespace sonavo::jobs
