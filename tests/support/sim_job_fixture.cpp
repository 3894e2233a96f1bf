/*
 * Runs download jobs against the simulator through a console toolkit and collects what a user
 * would see. SimJobTest starts the simulator, then makes a new window for each job; the window
 * fills in its boxes, runs the job on a worker thread and gathers log, captions and message boxes
 * into a JobRun. Test and worker share the toolkit and the outcome through shared pointers, and
 * the outcome is read only once the worker has ended.
 */
#include "support/sim_job_fixture.h"

#include <algorithm>
#include <cstddef>

#include "toolkit/window_job_log.h"
#include "toolkit/worker_thread.h"

namespace sonavo::test {

JobWindow::JobWindow() : tk_(std::make_shared<ConsoleToolkit>(MainWindowSpec(os::PlatformHost()))) {
    tk_->SetLogStream(nullptr);
    tk_->SetMessageStream(nullptr);
    // One track at a time, so that the simulator sees the requests in a fixed order; tests of
    // tracks at once write another number into the box.
    tk_->WriteText(MainControl(names::kParallelTracksBox), "1");
}

// All three boxes are written on each call, so nothing from an earlier album in the same window
// carries over.
JobRun JobWindow::RunAlbum(const std::string& gbkAddress, const std::string& gbkFirst,
                           const std::string& gbkLast) {
    tk_->WriteText(MainControl(names::kAlbumBox), gbkAddress);
    tk_->WriteText(MainControl(names::kFirstPageBox), gbkFirst);
    tk_->WriteText(MainControl(names::kLastPageBox), gbkLast);
    return Run(true);
}

JobRun JobWindow::RunTrack(const std::string& gbkAddress) {
    tk_->WriteText(MainControl(names::kTrackBox), gbkAddress);
    return Run(false);
}

JobRun JobWindow::Run(bool album) {
    JobRun run;
    // The toolkit keeps the messages of earlier runs. With 2 before and 5 after, the last 3 belong
    // to this run.
    const std::size_t boxesBefore = tk_->Messages().size();
    // The worker owns what it touches: when a job overruns the limit the test fails, and the
    // thread may go on without anything freed under it.
    auto toolkit = tk_;
    auto outcome = std::make_shared<jobs::JobOutcome>();
    auto captionAtClosingBox = std::make_shared<std::string>();
    // A plain pointer: the answer belongs to the toolkit, which therefore outlives it.
    tk_->SetMessageBoxAnswer(
        [window = tk_.get(), captionAtClosingBox](const ConsoleToolkit::MessageRecord& record) {
            // The start button's caption is read while the closing box is still open, because it
            // may change once the box is answered. The later state goes into captionAfter.
            if (record.text == "下载完毕"_gbk)
                *captionAtClosingBox = window->ReadText(MainControl(names::kStartButton));
            return 0;
        });
    // The retry policy is copied and `this` is not captured, so a job that overruns never touches
    // a JobWindow that may be gone.
    const WorkerHandle worker = StartWorkerThread([toolkit, outcome, album, retry = retry_] {
        // Without a policy the job's usual entry point runs. Those entry points take only the
        // toolkit, so with a policy the request is read here, changed and run directly.
        if (!retry) {
            *outcome = album ? jobs::AlbumDownloadJob(*toolkit) : jobs::SingleTrackDownloadJob(*toolkit);
        } else if (album) {
            jobs::AlbumRequest request = jobs::ReadAlbumRequest(*toolkit);
            request.options.retry = *retry;
            jobs::WindowJobLog log(*toolkit, jobs::JobKind::Album);
            *outcome = jobs::RunAlbumJob(request, log);
        } else {
            jobs::TrackRequest request = jobs::ReadTrackRequest(*toolkit);
            request.options.retry = *retry;
            jobs::WindowJobLog log(*toolkit, jobs::JobKind::Track);
            *outcome = jobs::RunTrackJob(request, log);
        }
    });
    // A worker that could not be started counts as not ended.
    run.ended = worker && worker.WaitFor(limit_);
    // The outcome must not be read here, since the worker may still be writing it. The caller gets
    // a run with nothing filled in.
    if (!run.ended) return run;
    run.outcome = *outcome;
    run.log = tk_->ReadText(MainControl(names::kLogBox));
    run.captionAtClosingBox = *captionAtClosingBox;
    run.captionAfter = tk_->ReadText(MainControl(names::kStartButton));
    const std::vector<ConsoleToolkit::MessageRecord> boxes = tk_->Messages();
    run.messages.assign(boxes.begin() + static_cast<std::ptrdiff_t>(boxesBefore), boxes.end());
    return run;
}

void SimJobTest::StartSim(const std::string& catalogueJson, int stallSeconds) {
    SimOptions options;
    options.catalogueJson = catalogueJson;
    options.stallSeconds = stallSeconds;
    StartSim(options);
}

// On a second call the new simulator is built before the old one is destroyed, and only then
// becomes the platform. The run directory is the folder that StoredFiles() lists.
void SimJobTest::StartSim(const SimOptions& options) {
    sim_ = std::make_unique<SimServer>(options);
    sim_->useAsPlatform();
    os::SetRunDirectory(text::FromUtf8(runDir_.str()));
}

// The path is given without a leading slash and converted to the toolkit's encoding, so Chinese
// names can be written as UTF-8 in a test.
std::string SimJobTest::PageUrl(const std::string& utf8Path) const {
    return "https://" + sim_->host() + "/" + text::FromUtf8(utf8Path);
}

std::string SimJobTest::AudioUrl(const std::string& trackId) const {
    return text::FromUtf8(sim_->baseUrl() + "audio/" + trackId + ".m4a");
}

// A fresh window made after StartSim, so that it knows the simulator as its platform host.
JobWindow SimJobTest::WindowWithEarlierLog() const {
    JobWindow window;
    if (retry_) window.SetRetryPolicy(*retry_);
    // A log left by an earlier job must be emptied by this one.
    window.toolkit().WriteText(MainControl(names::kLogBox), "earlier log\r\n");
    return window;
}

// Starts at 20 ms so that tests of repeated failures stay short; the other settings keep their
// defaults.
net::RetryPolicy SimJobTest::QuickRetries(int retries) {
    net::RetryPolicy policy;
    policy.retries = retries;
    policy.firstDelay = std::chrono::milliseconds(20);
    return policy;
}

namespace {

// An EXPECT, because gtest's ASSERT can't be used in a function that returns a value. After a
// failure the test goes on with an empty run.
JobRun Ended(JobRun run) {
    EXPECT_TRUE(run.ended) << "the job did not end within " << kJobLimit.count() << " s";
    return run;
}

} // namespace

JobRun SimJobTest::RunAlbum(const std::string& gbkAddress, const std::string& gbkFirst,
                            const std::string& gbkLast) {
    // The window is a temporary that is gone after this statement. An overrunning worker keeps the
    // toolkit alive through its own pointer.
    return Ended(WindowWithEarlierLog().RunAlbum(gbkAddress, gbkFirst, gbkLast));
}

JobRun SimJobTest::RunTrack(const std::string& gbkAddress) {
    return Ended(WindowWithEarlierLog().RunTrack(gbkAddress));
}

// Targets keep the simulator's order and repeats stay in, so a retried request appears once for
// each attempt.
std::vector<std::string> SimJobTest::RequestTargets(const std::string& pathPrefix) const {
    std::vector<std::string> targets;
    for (const SimRequest& request : sim_->requests()) {
        if (request.target.rfind(pathPrefix, 0) == 0) targets.push_back(request.target);
    }
    return targets;
}

std::vector<std::string> SimJobTest::StoredFiles() const {
    std::vector<std::string> files;
    for (auto entry = std::filesystem::recursive_directory_iterator(runDir_.path());
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const std::filesystem::path relative = entry->path().lexically_relative(runDir_.path());
        // Only a top-level folder named "data" is passed over: data/x is left out, while
        // album/data/x and a plain file called data are listed. Recursion is switched off before
        // the iterator moves on, or it would descend into the folder.
        if (entry.depth() == 0 && relative == "data" && entry->is_directory()) {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_regular_file()) files.push_back(relative.string());
    }
    // Directory order is unspecified, so sorting makes the list comparable.
    std::sort(files.begin(), files.end());
    return files;
}

// Converted to UTF-8 so that tests can compare the texts with ordinary literals.
std::vector<std::string> MessageTexts(const JobRun& run) {
    std::vector<std::string> texts;
    for (const ConsoleToolkit::MessageRecord& box : run.messages)
        texts.push_back(text::ToUtf8(box.text));
    return texts;
}

} // namespace sonavo::test
