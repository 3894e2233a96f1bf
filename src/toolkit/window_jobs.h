// The routines of the worker thread that 按钮6 starts: the job's request as the window's boxes
// read now, its events written into the window.
#pragma once

#include <stop_token>

#include "jobs/download_jobs.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

JobOutcome AlbumDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);
JobOutcome SingleTrackDownloadJob(Toolkit& tk, std::stop_token stop = {}, JobProgress* progress = nullptr);

} // namespace sonavo::jobs
