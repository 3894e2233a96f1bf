// The two download jobs, each the routine of a worker thread started by 按钮6.
#pragma once

#include "toolkit/toolkit.h"

namespace sonavo::jobs {

struct JobOutcome {
    bool refused = false; // the input checks stopped the job
    int stored = 0;       // tracks written
    int failed = 0;       // tracks that could not be fetched or written
    int failedPages = 0;  // album pages whose track list could not be loaded
};

JobOutcome AlbumDownloadJob(Toolkit& tk);
JobOutcome SingleTrackDownloadJob(Toolkit& tk);

} // namespace sonavo::jobs
