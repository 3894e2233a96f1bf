// The album job: every track on a range of pages of one album, stored under the run
// directory in a folder named after the album's category.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "jobs/album_playlist.h"
#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "jobs/ordered_events.h"
#include "jobs/page_numbers.h"
#include "jobs/stored_tracks.h"
#include "jobs/track_step.h"
#include "jobs/work_pool.h"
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

std::string WithTrailingSlash(std::string address) {
    if (address.empty() || address.back() != '/') address += '/';
    return address;
}

// Tracks in flight beyond the options.parallelTracks that make requests: those waiting to retry
// or, their wait over, for a slot. Each waits on a pool thread of its own (with the connection of
// its request), so this bounds the job's threads and connections. Under many faults most tracks
// in flight are waiting.
constexpr int kWaitingTracks = 16;

// What one job carries from track to track. The coordinator (the job's own thread) reads the
// pages and hands out the tracks in order; the pool's threads fetch them.
//
// Request slots: a track makes its requests (audio query, audio file) only while it holds one of
// options.parallelTracks slots, so no more requests than that are in flight. It gets one when it
// is handed out and gives it back when it ends, and while it waits to retry (which may last a
// minute): then the next track runs meanwhile, and the waiting one queues for a slot again when
// its wait ends. A free slot goes to the earliest track that waits for one, which puts the
// waiting tracks, whose log lines hold back those of all later tracks, ahead of new ones.
struct AlbumRun : TrackKeeper {
    AlbumRun(const JobOptions& options, std::stop_token stop, JobProgress* progress, OrderedEvents& ordered,
             std::string runDirectory)
        : options(options), stop(std::move(stop)), progress(progress), ordered(ordered),
          runDirectory(std::move(runDirectory)), record(StoredTracks::Load(this->runDirectory)),
          wanted(WantedFilesFor(options.mp3)), maxInFlight(options.parallelTracks + kWaitingTracks) {}

    const JobOptions& options;
    std::stop_token stop;
    JobProgress* progress; // never null: the job's counts
    OrderedEvents& ordered;
    const std::string runDirectory;
    StoredTracks record; // guarded by the mutex below
    const WantedFiles wanted;
    const int maxInFlight; // tracks handed out and not ended at most: the pool's threads

    std::mutex mutex; // guards what follows, which the pool's threads change too
    std::condition_variable_any changed;
    std::string folder;                  // the category's folder name, perhaps empty
    std::set<std::string> storedTargets; // full paths of the files this job has stored or kept
    std::multiset<std::string> busyIds;  // of the tracks in flight
    std::set<std::string> busyTargets;   // likewise, the .m4a files they write
    int inFlight = 0;                    // tracks handed out and not ended, waiting ones too
    int slotsHeld = 0;
    std::set<std::uint64_t> slotQueue; // hand-out numbers of the tracks waiting for a slot
    std::uint64_t handedOut = 0;       // tracks handed out so far: numbers them
    AlbumPlaylist playlist;            // the tracks stored or skipped, by album position

    // Only the coordinator's: the album position of the next track read from a page, and what
    // the pages read so far tell of those still to read.
    std::uint64_t nextPosition = 0;
    long long pagesLeft = 0;    // of the range asked for, after the page being read
    long long pagesListing = 0; // pages read that listed tracks

    // At most as many encoders at once as there are cores: each keeps one busy.
    std::counting_semaphore<kMaxParallelTracks> encoders{
        std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxParallelTracks)};

    bool Stopped() const { return stop.stop_requested(); }

    // The folder is "Sonavo" from the first stored track on when the category gave none.
    void PrepareFolder(TrackLabel&) override {
        std::lock_guard lock(mutex);
        if (folder.empty()) folder = "Sonavo";
        text::CreateDirectoryPath(runDirectory + "/" + folder);
    }
    // The file's name is taken from now on. A record that cannot be written costs only a second
    // download later.
    void Record(const TrackTask& task, std::int64_t size) override {
        std::lock_guard lock(mutex);
        storedTargets.insert(task.target);
        (void)record.Record(task.trackId, task.target, size);
    }
    void RecordMp3Left(const TrackTask& task) override {
        std::lock_guard lock(mutex);
        (void)record.RecordMp3Left(task.trackId, task.target);
    }
};

// One track handed out to the pool, with the slot its events go to.
struct TrackWork {
    TrackTask task;             // the id, the label and the .m4a file
    std::string title;          // the platform's, for the playlist
    std::uint64_t position = 0; // in the album, across pages
    std::string stem;
    bool convertOnly = false; // an earlier job stored the .m4a: only its MP3 is missing
    JobEvents* events = nullptr;
};

// Whether the name (a full path without ".m4a") is free for the track. A name that this job
// stored already, or that the record gives to another track whose file still stands there, is
// never taken again; one that a track in flight may take is not known until that track ends.
NameUse UseOfName(const AlbumRun& run, const std::string& trackId, const std::string& name) {
    if (run.busyTargets.contains(name + ".m4a")) return NameUse::Unsettled;
    NameUse use = NameUse::Free;
    // The MP3 step writes the .mp3 beside the .m4a: that name must be free as well.
    for (const char* extension : {".m4a", ".mp3"}) {
        const std::string path = name + extension;
        if (run.storedTargets.contains(path)) use = NameUse::Taken;
        for (const std::string& holder : run.record.Holders(path)) {
            if (holder == trackId) continue; // its own file is fetched again in place
            if (run.busyIds.contains(holder)) return NameUse::Unsettled;
            use = NameUse::Taken;
        }
    }
    return use;
}

// The file name (without ".m4a") for the track in the folder: its stem, or stem + " (2)",
// " (3)", ... when that is taken (track numbers restart on every page, so two tracks can share
// number and title, in one job or across jobs). Nothing while a track in flight may still take
// a name before the free one. Files of earlier runs that the record does not give to another
// track are replaced as always.
std::optional<std::string> ChooseFileName(const AlbumRun& run, const TrackWork& work,
                                          const std::string& folderPath) {
    // Each taken name is one this job stored or one of the record's: one more is free.
    const std::size_t candidates = run.storedTargets.size() + run.record.Size() + 1;
    return DistinctName(work.stem, candidates, [&](const std::string& name) {
        return UseOfName(run, work.task.trackId, folderPath + name);
    });
}

// The label of a track whose file an earlier job stored: the line names that file.
TrackLabel StoredTrackLabel(const AlbumRun& run, const std::string& storedPath) {
    const StoredName stored = NameOfStoredFile(run.runDirectory, storedPath);
    TrackLabel label;
    // In the job's own folder the folder reads as the job's other lines give it.
    label.folder = stored.folder == (run.folder.empty() ? "Sonavo" : run.folder) ? run.folder : stored.folder;
    label.fileName = stored.name;
    return label;
}

// The input checks: an address off the platform, an empty page box or a page number below 0
// (no album has such a page) refuses the job.
std::optional<Refusal> CheckAlbumRequest(const std::string& address, const AlbumRequest& request,
                                         const std::string& host) {
    if (text::Find(address, host) == -1) return Refusal::NotAlbumAddress;
    if (request.firstPage.empty() || request.lastPage.empty()) return Refusal::PageNumberMissing;
    if (ReadInteger(request.firstPage) < 0 || ReadInteger(request.lastPage) < 0)
        return Refusal::PageNumberNegative;
    return std::nullopt;
}

// The bar's total from what the pages read so far tell (on the coordinator).
void EstimateTracks(AlbumRun& run) {
    const int known = run.progress->tracksKnown.load(std::memory_order_relaxed);
    run.progress->tracksExpected.store(EstimatedTracks(known, run.pagesListing, run.pagesLeft),
                                       std::memory_order_relaxed);
}

// Puts a stored or skipped track in the playlist, at its place in the album. Which of its files
// is named is settled when the playlist is written, from what is there then.
void ListTrack(AlbumRun& run, const TrackWork& work, const std::string& file) {
    std::lock_guard lock(run.mutex);
    run.playlist.Add(work.position, work.title, file);
}

// Waits, on the coordinator or a pool thread, until the condition holds or a stop is asked for.
template <class Condition>
void WaitFor(AlbumRun& run, std::unique_lock<std::mutex>& lock, Condition condition) {
    run.changed.wait(lock, run.stop, condition);
}

// Waits for a slot for the track of that number and takes it: false on a stop.
bool TakeSlot(AlbumRun& run, std::unique_lock<std::mutex>& lock, std::uint64_t number) {
    run.slotQueue.insert(number);
    WaitFor(run, lock,
            [&] { return run.slotsHeld < run.options.parallelTracks && *run.slotQueue.begin() == number; });
    run.slotQueue.erase(number);
    if (run.Stopped()) return false;
    ++run.slotsHeld;
    // The next in the queue may take a slot that is still free: it was woken while this one
    // stood before it.
    run.changed.notify_all();
    return true;
}

// A track's request slot, on its pool thread.
struct TrackSlot {
    AlbumRun& run;
    std::uint64_t number; // in hand-out order
    bool held = true;     // the coordinator took it for the track; guarded by the run's mutex

    void Give() {
        {
            std::lock_guard lock(run.mutex);
            if (!held) return;
            held = false;
            --run.slotsHeld;
        }
        run.changed.notify_all();
    }

    // The wait before a retry of one of the track's requests: without the slot.
    bool WaitToRetry(std::stop_token stop, std::chrono::milliseconds delay) {
        Give();
        if (!net::SleepUnlessStopped(stop, delay)) return false;
        std::unique_lock lock(run.mutex);
        held = TakeSlot(run, lock, number);
        return held;
    }
};

// On a thread of the pool: the track's step, its requests waiting to retry through waitToRetry.
void FetchTrack(AlbumRun& run, TrackWork& work, const net::RetryWait& waitToRetry) {
    JobContext job{*work.events, run.options, run.stop, run.progress, waitToRetry};
    job.encoders = &run.encoders;
    const TrackEnd end = work.convertOnly ? FinishEarlierTrack(job, work.task, false, run)
                                          : DownloadTrack(job, work.task, run);
    if (end == TrackEnd::Stored || end == TrackEnd::Skipped) ListTrack(run, work, work.task.target);
}

// Hands out track j of the page loaded in the document, in order, with a request slot. A track
// waits for a free slot (and for a pool thread), while a track of the same id is in flight,
// while the folder is not settled, and while a track in flight may take the name it would get,
// so that names, the folder and skips come out as one track after another would give them.
void HandOutTrack(AlbumRun& run, WorkPool& pool, const net::JsonDocument& document, int j) {
    const std::string item = "//data.tracks[" + std::to_string(j) + "]";
    TrackWork work;
    work.task.trackId = document.GetText(item + ".trackId");
    work.title = document.GetText(item + ".title");
    work.position = run.nextPosition++;
    work.stem = std::to_string(j) + "." + CleanAlbumTitle(work.title);

    std::unique_lock lock(run.mutex);
    WaitFor(run, lock,
            [&] { return run.slotsHeld < run.options.parallelTracks && run.inFlight < run.maxInFlight; });
    WaitFor(run, lock, [&] {
        return run.inFlight == 0 || (!run.folder.empty() && !run.busyIds.contains(work.task.trackId));
    });
    if (run.Stopped()) return;
    const std::string folderPath =
        run.runDirectory + "/" + (run.folder.empty() ? "Sonavo" : run.folder) + "/";

    std::optional<EarlierTrack> earlier;
    if (run.options.skipStored) earlier = run.record.Find(work.task.trackId, run.wanted);
    if (earlier) {
        // Its file is one this job must not take again for another track.
        run.storedTargets.insert(earlier->path);
        work.task.label = StoredTrackLabel(run, earlier->path);
        if (earlier->complete) {
            run.playlist.Add(work.position, work.title, earlier->path);
            lock.unlock();
            JobEvents& events = run.ordered.Open();
            FinishEarlierTrack(JobContext{events, run.options, run.stop, run.progress}, work.task, true, run);
            run.ordered.Close(events);
            return;
        }
        work.task.target = earlier->path;
        work.convertOnly = true;
    } else {
        std::optional<std::string> name;
        // With no track in flight every name is settled, and one of the candidates is free.
        WaitFor(run, lock,
                [&] { return (name = ChooseFileName(run, work, folderPath)) || run.inFlight == 0; });
        if (run.Stopped()) return;
        work.task.label.folder = run.folder;
        work.task.label.fileName = name.value_or(FitName(work.stem, ".m4a", kTemporaryNameReserve));
        work.task.target = folderPath + work.task.label.fileName + ".m4a";
    }
    // The slot comes last: a track that ends while this one waits for it adds only its own file
    // to those taken, never the name chosen above (a name that a track in flight may take comes
    // out Unsettled), and frees none.
    const std::uint64_t number = ++run.handedOut;
    if (!TakeSlot(run, lock, number)) return;
    JobEvents& events = run.ordered.Open();
    work.events = &events;
    ++run.inFlight;
    run.busyIds.insert(work.task.trackId);
    run.busyTargets.insert(work.task.target);
    lock.unlock();

    // Both parts share the slot and the work; the second runs once the thread is free for the
    // next track, so that the track its slot lets the coordinator hand out goes to this thread
    // (and its connections) rather than to a new one.
    auto track = std::make_shared<std::pair<TrackWork, TrackSlot>>(std::move(work), TrackSlot{run, number});
    pool.Submit(
        [&run, track] {
            TrackSlot& slot = track->second;
            FetchTrack(run, track->first, [&slot](std::stop_token stop, std::chrono::milliseconds delay) {
                return slot.WaitToRetry(stop, delay);
            });
        },
        [&run, track] {
            auto& [work, slot] = *track;
            run.ordered.Close(*work.events);
            std::unique_lock done(run.mutex);
            if (slot.held) --run.slotsHeld;
            --run.inFlight;
            run.busyIds.erase(run.busyIds.find(work.task.trackId));
            run.busyTargets.erase(work.task.target);
            done.unlock();
            run.changed.notify_all();
        });
}

// The album id in a page address: the segment after the category.
std::string AlbumIdOf(const std::string& pageAddress, const std::string& siteRoot) {
    const std::string category = text::TextBetween(pageAddress, siteRoot, "/");
    return text::TextBetween(pageAddress, siteRoot + category + "/", "/");
}

// One page's track list, read by the PageReader so that the next page's list (and its retries)
// comes while this page's tracks are still handed out. Its lines (the page's line and the
// list's retries) wait in a slot of their own until the page's turn in the log.
struct PageRead {
    PageRead(AlbumRun& run, const std::string& pageAddress, const std::string& siteRoot)
        : events(run.ordered.OpenUnplaced()) {
        const std::string albumId = AlbumIdOf(pageAddress, siteRoot);
        listAddress = net::TrackListAddress(albumId, text::TextBetween(pageAddress, albumId + "/p", "/"));
        events.PageStarted(pageAddress);
    }

    JobEvents& events;
    std::string listAddress;
    // The reader's until done, then the coordinator's.
    net::JsonDocument document;
    Status loaded = MakeFailure(FailureKind::Stopped, "not read");
    bool done = false; // guarded by the reader's mutex
};

// Reads track lists one after another on a thread of its own, which keeps its connection from
// page to page as the coordinator did when it read them itself.
class PageReader {
  public:
    explicit PageReader(AlbumRun& run) : run_(run), thread_([this](std::stop_token stop) { Run(stop); }) {}
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;

    std::unique_ptr<PageRead> Start(const std::string& pageAddress, const std::string& siteRoot) {
        auto page = std::make_unique<PageRead>(run_, pageAddress, siteRoot);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(page.get());
        }
        changed_.notify_all();
        return page;
    }
    // Until the page's list has been read, or the job's stop ended its reading.
    void Wait(PageRead& page) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return page.done; });
    }

  private:
    void Run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, stop, [&] { return !queue_.empty(); });
            if (queue_.empty()) return;
            PageRead& page = *queue_.front();
            queue_.pop_front();
            lock.unlock();
            page.loaded = LoadJson(page.document, page.listAddress,
                                   JobContext{page.events, run_.options, run_.stop, run_.progress});
            lock.lock();
            page.done = true;
            changed_.notify_all();
        }
    }

    AlbumRun& run_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<PageRead*> queue_;
    std::jthread thread_; // last: it ends before what it uses
};

// Takes the page's turn in the log, waits for its track list and tells what it holds. Returns
// the number of tracks the page listed, or -1 when it could not be read. The page's slot is
// closed.
int FinishPage(AlbumRun& run, PageReader& reader, PageRead& page) {
    // Placed before the wait: retries still to come are logged as they happen.
    run.ordered.Place(page.events);
    reader.Wait(page);
    JobEvents& events = page.events;
    if (run.Stopped()) {
        run.ordered.Close(events);
        return -1;
    }
    const int trackCount = page.loaded ? page.document.Count("//data.tracks") : 0;
    // A page that could not be read, or whose reply holds no track list, must not look like an
    // empty page: say so, and count it.
    const bool listed = page.loaded && (trackCount > 0 || page.document.GetText("//data.tracks") == "[]");
    if (!listed) {
        run.progress->failedPages.fetch_add(1, std::memory_order_relaxed);
        events.PageUnreadable();
    }
    run.ordered.Close(events);
    if (trackCount == 0) {
        EstimateTracks(run);
        return listed ? 0 : -1;
    }
    run.progress->tracksKnown.fetch_add(trackCount, std::memory_order_relaxed);
    ++run.pagesListing;
    EstimateTracks(run);
    return trackCount;
}

// Reads the pages one after another and hands out their tracks, until the last page, the
// album's end or a stop. The next page's list is read while a page's tracks are handed out,
// once that page listed tracks: a page after an empty or unreadable one may be past the end, and
// is asked for only when it is its turn, so a range past the album's end costs no request more.
void DownloadPages(AlbumRun& run, const std::string& albumAddress, const AlbumRequest& request,
                   const std::string& host) {
    // The pages are numbered from the two boxes as they read now; the addresses are made one
    // at a time so that a wild range cannot fill the memory before the first page.
    const long long firstPage = ReadInteger(request.firstPage);
    const long long pageCount = static_cast<long long>(ReadInteger(request.lastPage)) - firstPage + 1;

    const std::string siteRoot = "https://" + host + "/";
    {
        WorkPool pool(run.maxInFlight);
        std::unique_ptr<PageRead> next; // read ahead; left unreached only by a stop
        PageReader reader(run);         // after the pages: it ends before them
        auto readPage = [&](long long i) {
            return reader.Start(WithTrailingSlash(PageAddress(albumAddress, firstPage + i - 1)), siteRoot);
        };
        // An empty page is the album's end after any other page: after one with tracks, after
        // one that could not be read (which may have had some), after another empty one. So is
        // the first page of a range that starts at page 2 or later (the album has some first
        // page). A range typed past the end, or an album that lists nothing, would otherwise ask
        // for every page up to the last number. Only an empty page 0 or 1 that starts the range
        // does not end it: the album may start at the next.
        for (long long i = 1; i <= pageCount && !run.Stopped(); ++i) {
            const long long page = firstPage + i - 1;
            run.pagesLeft = pageCount - i;
            const std::unique_ptr<PageRead> current = next ? std::move(next) : readPage(i);
            const int tracks = FinishPage(run, reader, *current);
            if (tracks > 0) {
                if (i < pageCount && !run.Stopped()) next = readPage(i + 1);
                for (int j = 1; j <= tracks && !run.Stopped(); ++j)
                    HandOutTrack(run, pool, current->document, j);
            }
            if (tracks == 0 && (i > 1 || firstPage >= 2)) {
                // No page is left to read: the tracks listed are all there are.
                run.pagesLeft = 0;
                EstimateTracks(run);
                JobEvents& events = run.ordered.Open();
                events.AlbumEnded(page);
                run.ordered.Close(events);
                break;
            }
        }
        // The pool's destructor waits for the tracks in flight (a stop ends them within a second).
    }

    // Also after a stop: the tracks stored or skipped so far. The pool's threads have ended. A
    // playlist that cannot be written costs no track, so the job goes on to its end regardless.
    const std::string albumId = AlbumIdOf(WithTrailingSlash(PageAddress(albumAddress, firstPage)), siteRoot);
    const std::string folderPath = run.runDirectory + "/" + (run.folder.empty() ? "Sonavo" : run.folder);
    (void)run.playlist.Write(folderPath, PlaylistFileName(albumId), run.wanted);
}

} // namespace

JobOutcome RunAlbumJob(const AlbumRequest& request, JobEvents& events, std::stop_token stop,
                       JobProgress* progress) {
    const std::string host = os::PlatformHost();
    events.Started();

    // Text pasted from a browser or a chat often carries blanks or a line break around it.
    const std::string address = text::TrimBlanks(request.address);
    if (const std::optional<Refusal> refusal = CheckAlbumRequest(address, request, host)) {
        events.Refused(*refusal);
        return RefusedOutcome();
    }

    const std::string albumAddress = WithTrailingSlash(address);
    const std::string runDirectory = os::RunDirectory();
    // Held until the job returns: another job there would fail the tracks this one is fetching.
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
    JobOptions options = request.options;
    options.parallelTracks = std::clamp(options.parallelTracks, 1, kMaxParallelTracks);
    OrderedEvents ordered(events);
    JobProgress ownCounts;
    JobProgress* counts = progress ? progress : &ownCounts;
    AlbumRun run(options, stop, counts, ordered, runDirectory);
    run.folder = CleanAlbumFolder(text::TextBetween(albumAddress, host + "/", "/"));
    if (!text::DirectoryExists(run.runDirectory + "/" + run.folder))
        text::CreateDirectoryPath(run.runDirectory + "/" + run.folder);

    DownloadPages(run, albumAddress, request, host);

    counts->End(run.Stopped());
    const JobOutcome outcome = counts->Outcome();
    events.Finished(outcome);
    return outcome;
}

} // namespace sonavo::jobs
