#include "toolkit/window_jobs.h"

#include <string>

#include "toolkit/main_window_layout.h"
#include "toolkit/window_job_log.h"

namespace sonavo::jobs {

JobOutcome AlbumDownloadJob(Toolkit& tk, std::stop_token stop, JobProgress* progress) {
    WindowJobLog log(tk, JobKind::Album);
    const AlbumRequest request = ReadAlbumRequest(tk);
    // The box shows the number of tracks at once that the job uses ("三" gives the default).
    tk.WriteText(MainControl(names::kParallelTracksBox), std::to_string(request.options.parallelTracks));
    return RunAlbumJob(request, log, stop, progress);
}

JobOutcome SingleTrackDownloadJob(Toolkit& tk, std::stop_token stop, JobProgress* progress) {
    WindowJobLog log(tk, JobKind::Track);
    return RunTrackJob(ReadTrackRequest(tk), log, stop, progress);
}

} // namespace sonavo::jobs
