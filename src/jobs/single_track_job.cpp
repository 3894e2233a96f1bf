// The single-track job: one track page's audio, stored under the run directory in a folder
// named after the track's author.
#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "jobs/stored_tracks.h"
#include "jobs/window_job_log.h"
#include "mp3/mp3_conversion.h"
#include "net/endpoints.h"
#include "net/json_document.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/text_helpers.h"

namespace sonavo::jobs {

using namespace text::literals;

namespace {

// Streams the track's audio into its file in the author's folder and makes its MP3.
void StoreTrack(const JobContext& job, Toolkit& tk, const std::string& trackId, TrackLabel& label,
                StoredTracks& record, JobOutcome& outcome) {
    const std::string runDirectory = os::RunDirectory();
    const std::string audioAddress = QueryAudioAddress(trackId, job);
    if (job.Stopped()) return;
    job.events.TrackStarted(label, audioAddress);
    if (audioAddress.empty()) {
        job.events.TrackFailed(label, true);
        ++outcome.failed;
        return;
    }
    if (label.author.empty()) label.author = "Sonavo";
    text::CreateDirectoryPath(runDirectory + "/" + label.author);
    const std::string target = runDirectory + "/" + label.author + "/" + label.title + ".m4a";
    const Result<net::FetchedFile> fetched = FetchAudioFile(text::Trim(audioAddress), target, job);
    if (!fetched) {
        if (fetched.failure().kind == FailureKind::Stopped) return;
        job.events.TrackFailed(label, false);
        ++outcome.failed;
        return;
    }
    const mp3::Mp3Result mp3 = mp3::ConvertToMp3(tk, target);
    // A record that cannot be written costs only a second download later.
    (void)record.RecordKept(trackId, target, fetched->size, mp3 == mp3::Mp3Result::Made);
    outcome.Count(mp3);
    job.events.TrackStored(label, mp3);
    ++outcome.stored;
}

} // namespace

JobOutcome RunTrackJob(const TrackRequest& request, JobEvents& events, Toolkit& tk, std::stop_token stop,
                       JobProgress* progress) {
    const JobContext job{events, request.options, stop, progress};
    JobOutcome outcome;
    events.Started();

    // Text pasted from a browser or a chat often carries blanks or a line break around it.
    std::string address = text::TrimBlanks(request.address);
    if (text::Find(address, os::PlatformHost()) == -1) {
        events.Refused(Refusal::NotTrackAddress);
        outcome.refused = true;
        return outcome;
    }
    if (address.empty() || address.back() != '/') address += '/';
    const std::string trackId = text::TextBetweenReverse(address, "/", "/");

    net::JsonDocument document;
    (void)LoadJson(document, net::TrackPageInfoAddress(trackId), job);
    TrackLabel label;
    label.author = CleanAuthor(document.GetText("//data.userInfo.nickname"));
    const std::string runDirectory = os::RunDirectory();
    if (!text::DirectoryExists(runDirectory + "/" + label.author))
        text::CreateDirectoryPath(runDirectory + "/" + label.author);
    label.title =
        FitName(CleanTrackTitle(document.GetText("//data.trackInfo.title")), ".m4a", kTemporaryNameReserve);

    if (!job.Stopped()) {
        events.TrackPageRead(address, label.title);
        StoredTracks record = StoredTracks::Load(runDirectory);
        if (progress) progress->tracksKnown.store(1, std::memory_order_relaxed);
        if (request.options.skipStored && record.StoredFile(trackId)) {
            events.TrackSkipped(label);
            ++outcome.skipped;
        } else {
            StoreTrack(job, tk, trackId, label, record, outcome);
        }
        if (progress) {
            progress->stored.store(outcome.stored, std::memory_order_relaxed);
            progress->failed.store(outcome.failed, std::memory_order_relaxed);
            progress->skipped.store(outcome.skipped, std::memory_order_relaxed);
            progress->tracksDone.store(outcome.stored + outcome.failed + outcome.skipped,
                                       std::memory_order_relaxed);
        }
    }

    outcome.stopped = job.Stopped();
    events.Finished(outcome);
    return outcome;
}

JobOutcome SingleTrackDownloadJob(Toolkit& tk, std::stop_token stop, JobProgress* progress) {
    WindowJobLog log(tk, JobKind::Track);
    return RunTrackJob(ReadTrackRequest(tk), log, tk, stop, progress);
}

} // namespace sonavo::jobs
