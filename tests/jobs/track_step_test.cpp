// The per-track step both jobs run: what it reports, what it asks of its job, in which order, and
// that it counts each track exactly once (a stopped one not at all).
#include "jobs/track_step.h"

#include <gmock/gmock.h>

#include <stop_token>
#include <string>
#include <vector>

#include "support/sim_job_fixture.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Events and the keeper's calls in one trace, so their order shows.
class TraceEvents : public jobs::JobEvents {
  public:
    explicit TraceEvents(std::vector<std::string>& trace) : trace_(trace) {}

    void Started() override { trace_.push_back("started job"); }
    void Refused(jobs::Refusal) override { trace_.push_back("refused"); }
    void RunDirectoryUnlockable(const os::RunDirectoryLockProblem&) override { trace_.push_back("refused"); }
    void PageStarted(const std::string&) override { trace_.push_back("page"); }
    void PageUnreadable() override { trace_.push_back("page unreadable"); }
    void AlbumEnded(long long) override { trace_.push_back("album ended"); }
    void TrackPageRead(const std::string&, const std::string&) override { trace_.push_back("page read"); }
    void TrackStarted(const jobs::TrackLabel& track, const std::string& audioAddress) override {
        trace_.push_back("start " + track.title + (audioAddress.empty() ? " without address" : ""));
    }
    void TrackSkipped(const jobs::TrackLabel& track) override { trace_.push_back("skip " + track.title); }
    void Retrying(const jobs::TrackLabel* track, int retryNumber, int, const Failure&,
                  std::chrono::milliseconds) override {
        trace_.push_back("retry " + std::to_string(retryNumber) + " of " +
                         (track ? track->title : "nothing"));
    }
    void TrackFailed(const jobs::TrackLabel& track, bool noAddress,
                     const std::optional<Failure>& why) override {
        trace_.push_back("fail " + Named(track) + (noAddress ? " without address" : "") +
                         (why ? " because HTTP " + std::to_string(why->httpStatus) : ""));
    }
    void TrackStored(const jobs::TrackLabel& track, mp3::Mp3Result mp3) override {
        trace_.push_back("store " + Named(track) +
                         (mp3 == mp3::Mp3Result::NotAsked ? "" : " with an MP3 step"));
    }
    void TrackConverted(const jobs::TrackLabel& track, mp3::Mp3Result) override {
        trace_.push_back("convert " + track.title);
    }
    void Finished(const jobs::JobOutcome&) override { trace_.push_back("finished"); }

  private:
    static std::string Named(const jobs::TrackLabel& track) {
        return track.title + (track.author.empty() ? "" : " in " + track.author);
    }

    std::vector<std::string>& trace_;
};

class TraceKeeper : public jobs::TrackKeeper {
  public:
    explicit TraceKeeper(std::vector<std::string>& trace) : trace_(trace) {}

    void PrepareFolder(jobs::TrackLabel& label) override {
        trace_.push_back("prepare folder");
        label.author = "Fallback";
    }
    void Record(const jobs::TrackTask& task, std::int64_t size) override {
        trace_.push_back("record " + task.trackId + " of " + std::to_string(size) + " bytes");
    }
    void RecordMp3Left(const jobs::TrackTask& task) override {
        trace_.push_back("record mp3 " + task.trackId);
    }

  private:
    std::vector<std::string>& trace_;
};

class TrackStepTest : public SimJobTest {
  protected:
    void SetUp() override {
        StartSim(R"({"tracks":[
          {"trackId":"1","nickname":"N","title":"Good","size":3000},
          {"trackId":"2","nickname":"N","title":"Busy","size":2000,"audio":"503","faultTimes":1},
          {"trackId":"3","nickname":"N","title":"Paid","size":1000,"audio":"no-src"},
          {"trackId":"4","nickname":"N","title":"Gone","size":1000,"fault":"404"}]})");
    }

    struct Step {
        jobs::TrackEnd end;
        std::vector<std::string> trace;
        jobs::JobOutcome counts;
    };

    // Runs one track's step as a job would, with quick retries.
    Step Run(const std::string& trackId, const std::string& title, bool stopFirst,
             std::optional<bool> earlierComplete = std::nullopt) {
        Step step;
        TraceEvents events(step.trace);
        TraceKeeper keeper(step.trace);
        jobs::JobOptions options;
        options.retry = QuickRetries(3);
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        jobs::JobProgress progress;
        const jobs::JobContext job{events, options, stop.get_token(), &progress};
        jobs::TrackTask task;
        task.trackId = trackId;
        task.label.title = title;
        task.target = RunPath(title + ".m4a").string();
        step.end = earlierComplete ? jobs::FinishEarlierTrack(job, task, *earlierComplete, keeper)
                                   : jobs::DownloadTrack(job, task, keeper);
        step.counts = progress.Outcome();
        return step;
    }
};

TEST_F(TrackStepTest, ReportsAsksAndCountsOnceInOrder) {
    using jobs::TrackEnd;
    struct Case {
        std::string trackId, title;
        bool stopFirst;
        std::optional<bool> earlierComplete;
        TrackEnd end;
        std::vector<std::string> trace;
        int stored, failed, skipped;
    };
    const std::vector<Case> cases = {
        // The folder is prepared before the file is written, the file recorded before its line
        // (which waits for the MP3 step), and the label changed by the folder names the end.
        {"1",
         "Good",
         false,
         {},
         TrackEnd::Stored,
         {"start Good", "prepare folder", "record 1 of 3000 bytes", "store Good in Fallback"},
         1,
         0,
         0},
        // The query's retries come before the track's first line and name the track.
        {"2",
         "Busy",
         false,
         {},
         TrackEnd::Stored,
         {"retry 1 of Busy", "start Busy", "prepare folder", "record 2 of 2000 bytes",
          "store Busy in Fallback"},
         1,
         0,
         0},
        // No folder is made for a track without an address or whose audio failed.
        {"3",
         "Paid",
         false,
         {},
         TrackEnd::Failed,
         {"start Paid without address", "fail Paid without address"},
         0,
         1,
         0},
        {"4",
         "Gone",
         false,
         {},
         TrackEnd::Failed,
         {"start Gone", "prepare folder", "fail Gone in Fallback because HTTP 404"},
         0,
         1,
         0},
        // A stopped track has no lines and counts nowhere.
        {"1", "Good", true, {}, TrackEnd::Stopped, {}, 0, 0, 0},
        // An earlier job's track: skipped, also when only a conversion nobody asked for is missing.
        {"1", "Good", false, true, TrackEnd::Skipped, {"skip Good"}, 0, 0, 1},
        {"1", "Good", false, false, TrackEnd::Skipped, {"skip Good"}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            c.title + (c.stopFirst ? " stopped" : "") +
            (c.earlierComplete ? (*c.earlierComplete ? " earlier, complete" : " earlier, no mp3") : ""));
        const Step step = Run(c.trackId, c.title, c.stopFirst, c.earlierComplete);
        EXPECT_EQ(step.end, c.end);
        EXPECT_THAT(step.trace, ElementsAreArray(c.trace));
        EXPECT_EQ(step.counts.stored, c.stored);
        EXPECT_EQ(step.counts.failed, c.failed);
        EXPECT_EQ(step.counts.skipped, c.skipped);
        if (c.end == TrackEnd::Stored) {
            EXPECT_EQ(ReadFileBytes(RunPath(c.title + ".m4a")),
                      SimAudioBytes(c.trackId, c.trackId == "1" ? 3000 : 2000));
        }
    }
}

} // namespace
} // namespace sonavo::test
