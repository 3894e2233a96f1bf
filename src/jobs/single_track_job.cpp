// The single-track job: one track page's audio, stored under the run directory in a folder
// named after the track's author.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "jobs/stored_tracks.h"
#include "jobs/track_step.h"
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

// The record of stored tracks, as the one track of the job keeps it.
class SingleTrackKeeper : public TrackKeeper {
  public:
    SingleTrackKeeper(StoredTracks& record, std::string runDirectory)
        : record_(record), runDirectory_(std::move(runDirectory)) {}

    void PrepareFolder(TrackLabel& label) override {
        if (label.author.empty()) label.author = "Sonavo";
        text::CreateDirectoryPath(runDirectory_ + "/" + label.author);
    }
    // A record that cannot be written costs only a second download later.
    void Record(const TrackTask& task, std::int64_t size) override {
        (void)record_.Record(task.trackId, task.target, size);
    }
    void RecordMp3Left(const TrackTask& task) override {
        (void)record_.RecordMp3Left(task.trackId, task.target);
    }

  private:
    StoredTracks& record_;
    const std::string runDirectory_;
};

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
    // Unlocked, another job could start there beside this one.
    if (!runDirectoryLock.locked()) {
        events.RunDirectoryUnlockable(runDirectoryLock.problem().value_or(os::RunDirectoryLockProblem{}));
        return RefusedOutcome();
    }
    if (address.empty() || address.back() != '/') address += '/';
    const std::string trackId = text::TextBetweenReverse(address, "/", "/");

    // Page information that cannot be read gives no author and no title: the audio is still
    // stored, under the fall-back folder.
    net::JsonDocument document;
    TrackLabel label;
    std::string title;
    if (LoadJson(document, net::TrackPageInfoAddress(trackId), job)) {
        label.author = CleanAuthor(document.GetText("//data.userInfo.nickname"));
        title = CleanTrackTitle(document.GetText("//data.trackInfo.title"));
    }
    if (!text::DirectoryExists(runDirectory + "/" + label.author))
        text::CreateDirectoryPath(runDirectory + "/" + label.author);
    label.title = FitName(title, ".m4a", kTemporaryNameReserve);

    if (!job.Stopped()) {
        events.TrackPageRead(address, label.title);
        StoredTracks record = StoredTracks::Load(runDirectory);
        SingleTrackKeeper keeper(record, runDirectory);
        job.progress->tracksKnown.store(1, std::memory_order_relaxed);
        std::optional<EarlierTrack> earlier;
        if (request.options.skipStored) earlier = record.Find(trackId, WantedFilesFor(request.options.mp3));
        if (earlier) {
            const TrackTask task{trackId, StoredTrackLabel(label, runDirectory, earlier->path),
                                 earlier->path};
            FinishEarlierTrack(job, task, earlier->complete, keeper);
        } else {
            const std::string folder = label.author.empty() ? "Sonavo" : label.author;
            label.title = TrackFileName(title, runDirectory + "/" + folder + "/", trackId, record);
            TrackTask task{trackId, label, runDirectory + "/" + folder + "/" + label.title + ".m4a"};
            DownloadTrack(job, task, keeper);
        }
    }

    job.progress->End(job.Stopped());
    const JobOutcome outcome = job.progress->Outcome();
    events.Finished(outcome);
    return outcome;
}

} // namespace sonavo::jobs
