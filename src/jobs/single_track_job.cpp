// The single-track job: one track page's audio, stored under the run directory in a folder
// named after the track's author.
#include <optional>

#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "jobs/stored_tracks.h"
#include "mp3/mp3_conversion.h"
#include "net/endpoints.h"
#include "net/json_document.h"
#include "os/environment.h"
#include "os/run_directory_lock.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/text_helpers.h"

namespace sonavo::jobs {

using namespace text::literals;

namespace {

// The name (without ".m4a") of the track's file in the folder: its title, or title + " (2)",
// " (3)", ... when the record gives that file to another track whose file still stands there.
std::string TrackFileName(const std::string& title, const std::string& folderPath, const std::string& trackId,
                          const StoredTracks& record) {
    const std::optional<std::string> name =
        DistinctName(title, record.Size() + 1, [&](const std::string& candidate) {
            for (const char* extension : {".m4a", ".mp3"}) {
                for (const std::string& holder : record.Holders(folderPath + candidate + extension))
                    if (holder != trackId) return NameUse::Taken;
            }
            return NameUse::Free;
        });
    return name.value_or(FitName(title, ".m4a", kTemporaryNameReserve));
}

// The label of a track whose file an earlier job stored: the line names that file.
TrackLabel StoredTrackLabel(const TrackLabel& label, const std::string& runDirectory,
                            const std::string& storedPath) {
    const StoredName stored = NameOfStoredFile(runDirectory, storedPath);
    TrackLabel named = label;
    if (stored.folder != (label.author.empty() ? "Sonavo" : label.author)) named.author = stored.folder;
    named.title = stored.name;
    return named;
}

// Makes the MP3 of the track's stored .m4a and records the .mp3 when the .m4a went.
mp3::Mp3Result MakeMp3(const JobContext& job, const std::string& trackId, const std::string& m4aPath,
                       StoredTracks& record) {
    const mp3::Mp3Result mp3 = mp3::ConvertToMp3(m4aPath, job.options.mp3, job.stop);
    job.progress->CountMp3(mp3);
    // A record that cannot be written costs only a second download later.
    if (mp3 == mp3::Mp3Result::Made) (void)record.RecordMp3Left(trackId, m4aPath);
    return mp3;
}

// Streams the track's audio into its file in the author's folder and makes its MP3.
void StoreTrack(const JobContext& job, const std::string& trackId, TrackLabel& label, StoredTracks& record) {
    const std::string runDirectory = os::RunDirectory();
    // The query's retry lines come before the track's first line: they name the track.
    JobContext query = job;
    query.retryingTrack = &label;
    const Result<std::string> queried = QueryAudioAddress(trackId, query);
    if (job.Stopped()) return;
    const std::string audioAddress = queried ? *queried : std::string();
    job.events.TrackStarted(label, audioAddress);
    if (audioAddress.empty()) {
        job.events.TrackFailed(label, true, queried ? std::nullopt : std::optional(queried.failure()));
        job.progress->CountTrack(&JobProgress::failed);
        return;
    }
    if (label.author.empty()) label.author = "Sonavo";
    text::CreateDirectoryPath(runDirectory + "/" + label.author);
    const std::string target = runDirectory + "/" + label.author + "/" + label.title + ".m4a";
    const Result<net::FetchedFile> fetched = FetchAudioFile(text::Trim(audioAddress), target, job);
    if (!fetched) {
        if (fetched.failure().kind == FailureKind::Stopped) return;
        job.events.TrackFailed(label, false, fetched.failure());
        job.progress->CountTrack(&JobProgress::failed);
        return;
    }
    // Recorded at once, so a stop during the MP3 step does not lose the download.
    (void)record.Record(trackId, target, fetched->size);
    job.events.TrackStored(label, MakeMp3(job, trackId, target, record));
    job.progress->CountTrack(&JobProgress::stored);
}

// A track an earlier job stored: skipped, or only its MP3 made when that is what is missing.
void FinishEarlierTrack(const JobContext& job, const std::string& trackId, const TrackLabel& label,
                        const EarlierTrack& earlier, StoredTracks& record) {
    const TrackLabel named = StoredTrackLabel(label, os::RunDirectory(), earlier.path);
    if (earlier.complete) {
        job.events.TrackSkipped(named);
        job.progress->CountTrack(&JobProgress::skipped);
        return;
    }
    const mp3::Mp3Result mp3 = MakeMp3(job, trackId, earlier.path, record);
    // No MP3 asked for: nothing was done to the track.
    if (mp3 == mp3::Mp3Result::NotAsked)
        job.events.TrackSkipped(named);
    else
        job.events.TrackConverted(named, mp3);
    job.progress->CountTrack(&JobProgress::skipped);
}

} // namespace

JobOutcome RunTrackJob(const TrackRequest& request, JobEvents& events, std::stop_token stop,
                       JobProgress* progress) {
    JobProgress ownCounts;
    const JobContext job{events, request.options, stop, progress ? progress : &ownCounts};
    events.Started();

    // Text pasted from a browser or a chat often carries blanks or a line break around it.
    std::string address = text::TrimBlanks(request.address);
    if (text::Find(address, os::PlatformHost()) == -1) {
        events.Refused(Refusal::NotTrackAddress);
        return RefusedOutcome();
    }
    // Held until the job returns: another job there would fail the track this one is fetching.
    const std::string runDirectory = os::RunDirectory();
    const os::RunDirectoryLock runDirectoryLock = os::RunDirectoryLock::Take(runDirectory);
    if (runDirectoryLock.heldElsewhere()) {
        events.Refused(Refusal::RunDirectoryBusy);
        return RefusedOutcome();
    }
    if (address.empty() || address.back() != '/') address += '/';
    const std::string trackId = text::TextBetweenReverse(address, "/", "/");

    net::JsonDocument document;
    (void)LoadJson(document, net::TrackPageInfoAddress(trackId), job);
    TrackLabel label;
    label.author = CleanAuthor(document.GetText("//data.userInfo.nickname"));
    if (!text::DirectoryExists(runDirectory + "/" + label.author))
        text::CreateDirectoryPath(runDirectory + "/" + label.author);
    const std::string title = CleanTrackTitle(document.GetText("//data.trackInfo.title"));
    label.title = FitName(title, ".m4a", kTemporaryNameReserve);

    if (!job.Stopped()) {
        events.TrackPageRead(address, label.title);
        StoredTracks record = StoredTracks::Load(runDirectory);
        job.progress->tracksKnown.store(1, std::memory_order_relaxed);
        std::optional<EarlierTrack> earlier;
        if (request.options.skipStored) earlier = record.Find(trackId, WantedFilesFor(request.options.mp3));
        if (earlier) {
            FinishEarlierTrack(job, trackId, label, *earlier, record);
        } else {
            const std::string folder = label.author.empty() ? "Sonavo" : label.author;
            label.title = TrackFileName(title, runDirectory + "/" + folder + "/", trackId, record);
            StoreTrack(job, trackId, label, record);
        }
    }

    job.progress->End(job.Stopped());
    const JobOutcome outcome = job.progress->Outcome();
    events.Finished(outcome);
    return outcome;
}

} // namespace sonavo::jobs
