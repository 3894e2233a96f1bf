// Several album tracks at once: the log and the files are those of one track at a time, a slow
// track keeps its place ahead of faster ones, no more requests are in flight than tracks asked
// for, a track waiting to retry lets the next ones through meanwhile, and a stop ends them all.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Three pages; a large first track (slow behind the rate limit) with faster ones after it, and
// failures of each kind among them.
const char* const kMixedAlbum = R"({"category":"qinggan","albumId":"16218431","pages":[
  [{"trackId":"901","title":"Big","size":2500000},
   {"trackId":"902","title":"Small","size":3000},
   {"trackId":"903","title":"Gone","size":3000,"fault":"404"},
   {"trackId":"904","title":"Paid","size":3000,"audio":"no-src"},
   {"trackId":"905","title":"Small","size":4000}],
  [{"trackId":"906","title":"Dropping","size":60000,"fault":"reset"},
   {"trackId":"907","title":"Tail","size":5000}],
  [{"trackId":"908","title":"Last","size":6000}]]})";

// Two titles longer than a file name may be that differ only after the cut: the same name. The
// first is large, so the second comes while it is in flight.
std::string LongTitlesAlbum() {
    const std::string longTitle(250, 'a');
    return R"({"category":"qinggan","albumId":"16218432","pages":[
      [{"trackId":"911","title":")" +
           longTitle + R"(X","size":2500000}],
      [{"trackId":"912","title":")" +
           longTitle + R"(Y","size":3000}]]})";
}

class ParallelAlbumTest : public SimJobTest {
  protected:
    JobRun RunWith(const std::string& album, const std::string& parallel) {
        JobWindow window;
        window.SetRetryPolicy(QuickRetries(2));
        window.toolkit().WriteText(MainControl(names::kParallelTracksBox), parallel);
        return window.RunAlbum(PageUrl(album), "1", "5");
    }
    // The log with the simulator's address in place of its host, for comparing runs against
    // simulators on other ports.
    std::string LogWithoutHost(const std::string& gbkLog) const {
        std::string log = Utf8(gbkLog);
        for (std::size_t at = log.find(host()); at != std::string::npos; at = log.find(host(), at))
            log.replace(at, host().size(), "HOST");
        return log;
    }
    // The stored files and their bytes, then removes them all for the next run.
    std::map<std::string, std::string> TakeFiles() {
        std::map<std::string, std::string> files;
        for (const std::string& name : StoredFiles())
            files[name] = ReadFileBytes(RunPath(name));
        std::filesystem::remove_all(RunPath("qinggan"));
        std::filesystem::remove_all(RunPath("data"));
        return files;
    }
};

TEST_F(ParallelAlbumTest, SeveralAtOnceLogAndStoreExactlyWhatOneAtATimeDoes) {
    SimOptions options;
    options.catalogueJson = std::string(R"({"albums":[)") + kMixedAlbum + "," + LongTitlesAlbum() + "]}";
    options.rateBytesPerSecond = 4 * 1024 * 1024;
    StartSim(options);

    struct Stored {
        std::string id;
        int size;
        std::string name; // empty: any name
    };
    struct Case {
        const char* name;
        std::string album;
        std::string parallel;
        std::vector<Stored> stored;
        int failed;
        std::vector<std::string> logLines; // runs of lines the log holds
        std::string logEnd;
    };
    const Case cases[] = {
        {"mixed faults",
         "qinggan/16218431",
         "4",
         {{"901", 2500000, "qinggan/1.Big.m4a"},
          // The second track called "Small" (number 5) never takes the first one's name.
          {"902", 3000, "qinggan/2.Small.m4a"},
          {"905", 4000, "qinggan/5.Small.m4a"},
          {"907", 5000, ""},
          {"908", 6000, ""}},
         3,
         {" 连接中断，1秒后重试(2/2)...\r\n 下载失败（连接中断）.\r\n"},
         "第4页没有曲目，专辑到此结束.\r\n"},
        {"names equal once shortened",
         "qinggan/16218432",
         "3",
         {{"911", 2500000, ""}, {"912", 3000, ""}},
         0,
         {},
         "第3页没有曲目，专辑到此结束.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobRun one = RunWith(c.album, "1");
        ASSERT_TRUE(one.ended);
        const std::map<std::string, std::string> filesOfOne = TakeFiles();
        const JobRun several = RunWith(c.album, c.parallel);
        ASSERT_TRUE(several.ended);
        const std::map<std::string, std::string> filesOfSeveral = TakeFiles();

        EXPECT_EQ(Utf8(several.log), Utf8(one.log));
        EXPECT_EQ(filesOfSeveral, filesOfOne);
        EXPECT_EQ(std::count_if(filesOfOne.begin(), filesOfOne.end(),
                                [](const auto& file) { return file.first.ends_with(".m4a"); }),
                  static_cast<std::ptrdiff_t>(c.stored.size()));
        for (const Stored& track : c.stored) {
            SCOPED_TRACE(track.id);
            const std::string bytes = SimAudioBytes(track.id, track.size);
            if (!track.name.empty()) {
                ASSERT_TRUE(filesOfOne.contains(track.name));
                EXPECT_TRUE(filesOfOne.at(track.name) == bytes);
            } else {
                EXPECT_TRUE(std::any_of(filesOfOne.begin(), filesOfOne.end(),
                                        [&](const auto& file) { return file.second == bytes; }));
            }
        }
        for (const std::string& lines : c.logLines)
            EXPECT_THAT(Utf8(one.log), testing::HasSubstr(lines));
        EXPECT_THAT(Utf8(one.log), testing::EndsWith(c.logEnd));
        for (const JobRun* run : {&one, &several}) {
            EXPECT_EQ(run->outcome.stored, static_cast<int>(c.stored.size()));
            EXPECT_EQ(run->outcome.failed, c.failed);
        }
    }
}

// Every track stalls: exactly as many audio requests arrive as tracks are asked for at once,
// and a stop ends the job with the partial file of each one kept.
TEST_F(ParallelAlbumTest, NoMoreInFlightThanAskedForAndAStopEndsThemAll) {
    std::string tracks;
    for (int i = 1; i <= 8; ++i)
        tracks += std::string(i > 1 ? "," : "") + R"({"trackId":"97)" + std::to_string(i) +
                  R"(","title":"T)" + std::to_string(i) + R"(","size":400000,"fault":"stall"})";
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[[)" + tracks + "]]}]}", 120);

    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    tk.WriteText(MainControl(names::kAlbumBox), PageUrl("qinggan/16218431"));
    tk.WriteText(MainControl(names::kFirstPageBox), "1");
    tk.WriteText(MainControl(names::kLastPageBox), "1");
    tk.WriteText(MainControl(names::kParallelTracksBox), "4");
    jobs::JobProgress progress;
    std::atomic<bool> ended = false;
    jobs::JobOutcome outcome;
    std::jthread job([&](std::stop_token stop) {
        outcome = jobs::AlbumDownloadJob(tk, stop, &progress);
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return RequestTargets("/audio/").size() >= 4; }, 30s));
    EXPECT_FALSE(waitFor([&] { return RequestTargets("/audio/").size() > 4; }, 2s))
        << "a fifth track started while four were in flight";
    EXPECT_TRUE(waitFor([&] { return progress.inFlight.load() == 4; }, 10s));
    // Bytes have come for each: a fetch stopped before its first byte leaves no partial file.
    auto partial = [&](int i) {
        return RunPath("qinggan/" + std::to_string(i) + ".T" + std::to_string(i) + ".m4a.part");
    };
    EXPECT_TRUE(waitFor(
        [&] {
            for (int i = 1; i <= 4; ++i) {
                std::error_code noSize;
                if (std::filesystem::file_size(partial(i), noSize) == 0 || noSize) return false;
            }
            return true;
        },
        10s));
    EXPECT_EQ(progress.tracksKnown.load(), 8);

    job.request_stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s)) << "the stop did not end the job";
    job.join();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.stored + outcome.failed, 0);
    EXPECT_EQ(RequestTargets("/audio/").size(), 4u);
    const std::string log = Utf8(tk.ReadText(MainControl(names::kLogBox)));
    EXPECT_THAT(log, testing::EndsWith("下载已停止.\r\n"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("下载失败")));
    for (int i = 1; i <= 4; ++i)
        EXPECT_TRUE(std::filesystem::exists(partial(i))) << i;
}

// Two tracks are told to come back in a few seconds, the first at its audio file, the second at
// its audio query; six quick ones follow. With two tracks at once, the six are stored while both
// wait (tracks that kept their slots through the wait would let none start), their lines held
// back behind the waiting ones; the log and the files are those of one track at a time.
TEST_F(ParallelAlbumTest, TracksWaitingToRetryLetTheNextOnesThrough) {
    std::string tracks = R"(
      {"trackId":"921","title":"FileLater","size":3000,"fault":"503","faultTimes":1,"retryAfter":"4"},
      {"trackId":"922","title":"QueryLater","size":3000,"audio":"503","faultTimes":1,"retryAfter":"4"})";
    for (int i = 3; i <= 8; ++i)
        tracks += R"(,{"trackId":"92)" + std::to_string(i) + R"(","title":"Quick)" + std::to_string(i) +
                  R"(","size":)" + std::to_string(1000 * i) + "}";
    const std::string catalogue =
        R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[[)" + tracks + "]]}]}";
    auto stored = [&](int i) {
        return std::filesystem::exists(
            RunPath("qinggan/" + std::to_string(i) + ".Quick" + std::to_string(i) + ".m4a"));
    };

    StartSim(catalogue);
    JobWindow window;
    window.SetRetryPolicy(QuickRetries(2));
    window.toolkit().WriteText(MainControl(names::kParallelTracksBox), "2");
    std::future<JobRun> running = std::async(
        std::launch::async, [&] { return window.RunAlbum(PageUrl("qinggan/16218431"), "1", "5"); });
    const bool sixStored = waitFor(
        [&] {
            for (int i = 3; i <= 8; ++i)
                if (!stored(i)) return false;
            return true;
        },
        30s);
    // Read at once, before the waits of 4 s end.
    const std::size_t fileRequests = RequestTargets("/audio/921.m4a").size();
    const std::size_t queryRequests = RequestTargets("/revision/play/v1/audio?id=922&").size();
    const std::string logMeanwhile = Utf8(window.toolkit().ReadText(MainControl(names::kLogBox)));
    EXPECT_TRUE(sixStored);
    EXPECT_EQ(fileRequests, 1u) << "the six were stored only after the first track's wait";
    EXPECT_EQ(queryRequests, 1u) << "the six were stored only after the second track's wait";
    EXPECT_THAT(logMeanwhile, testing::HasSubstr(" HTTP 503，4秒后重试(1/2)...\r\n"));
    EXPECT_THAT(logMeanwhile, testing::Not(testing::HasSubstr("QueryLater")));
    EXPECT_THAT(logMeanwhile, testing::Not(testing::HasSubstr("Quick")));
    const JobRun several = running.get();
    ASSERT_TRUE(several.ended);
    EXPECT_EQ(several.outcome.stored, 8);
    EXPECT_EQ(several.outcome.failed, 0);
    const std::string severalLog = LogWithoutHost(several.log);
    const std::map<std::string, std::string> filesOfSeveral = TakeFiles();

    // The same faults once more, one track at a time.
    StartSim(catalogue);
    const JobRun one = RunWith("qinggan/16218431", "1");
    ASSERT_TRUE(one.ended);
    EXPECT_EQ(severalLog, LogWithoutHost(one.log));
    EXPECT_EQ(filesOfSeveral, TakeFiles());
    EXPECT_EQ(filesOfSeveral.size(), 9u); // the eight tracks and the album's playlist
    // The retry lines stand where they belong: the audio file's after the track's start, the
    // audio query's before it, naming the track.
    EXPECT_THAT(severalLog, testing::HasSubstr("下载中...\r\n HTTP 503，4秒后重试(1/2)...\r\n 下载完成.\r\n"
                                               "qinggan2.QueryLater HTTP 503，4秒后重试(1/2)...\r\n"
                                               "qinggan2.QueryLater"));
}

// The next page's track list is read while this page's tracks are still being handed out: one
// track at a time, the first track is slow, and the second page's list fails once meanwhile.
// The list is asked for (and retried) before the second track starts, not after the page's
// tracks, and the log is that of a run where the list did not fail, with the list's retry line
// under the page's own line. A range past the album's end asks for no page beyond it.
TEST_F(ParallelAlbumTest, TheNextPageIsReadWhileThisPagesTracksRun) {
    struct Case {
        const char* pageFault; // of page 2's track list, the first time
        const char* retryLine; // its start
    };
    const Case cases[] = {
        {"503", " HTTP 503，"},
        {"reset", " 连接中断，"},
    };
    auto catalogue = [](const std::string& pageFault) {
        return R"({"albums":[{"category":"qinggan","albumId":"16218433",)" + pageFault + R"("pages":[
          [{"trackId":"941","title":"Slow","size":600000},
           {"trackId":"942","title":"Next","size":4000},
           {"trackId":"944","title":"Last","size":3000}],
          [{"trackId":"943","title":"Second","size":5000}]]}]})";
    };
    auto startSim = [&](const std::string& pageFault) {
        SimOptions options;
        options.catalogueJson = catalogue(pageFault);
        options.rateBytesPerSecond = 1024 * 1024; // the first track takes about half a second
        StartSim(options);
    };
    const std::string listPath = "/revision/album/v1/getTracksList?albumId=16218433&pageNum=";
    auto lines = [](const std::string& log) {
        std::vector<std::string> split;
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = log.find("\r\n", at);
            split.push_back(log.substr(at, end - at));
            at = end == std::string::npos ? log.size() : end + 2;
        }
        return split;
    };

    startSim("");
    const JobRun plain = RunWith("qinggan/16218433", "1");
    ASSERT_TRUE(plain.ended);
    const std::string plainLog = LogWithoutHost(plain.log);
    TakeFiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pageFault);
        startSim(std::string(R"("pageFaults":{"2":")") + c.pageFault + R"("},"pageFaultTimes":{"2":1},)");
        const JobRun faulted = RunWith("qinggan/16218433", "1");
        ASSERT_TRUE(faulted.ended);
        TakeFiles();
        EXPECT_EQ(faulted.outcome.stored, 4);
        EXPECT_EQ(faulted.outcome.failed, 0);

        std::vector<std::string> requests;
        for (const SimRequest& request : sim().requests())
            requests.push_back(request.target);
        auto firstAt = [&](const std::string& prefix, std::size_t from = 0) {
            for (std::size_t i = from; i < requests.size(); ++i)
                if (requests[i].rfind(prefix, 0) == 0) return i;
            return requests.size();
        };
        const std::size_t pageTwo = firstAt(listPath + "2");
        const std::size_t secondTrack = firstAt("/revision/play/v1/audio?id=942&");
        ASSERT_LT(secondTrack, requests.size());
        EXPECT_LT(pageTwo, secondTrack) << "page 2 was asked for only once page 1's tracks were handed out";
        EXPECT_LT(firstAt(listPath + "2", pageTwo + 1), secondTrack) << "its retry waited for them too";
        EXPECT_THAT(RequestTargets(listPath),
                    ElementsAre(listPath + "1", listPath + "2", listPath + "2", listPath + "3"));

        std::vector<std::string> faultedLines = lines(LogWithoutHost(faulted.log));
        const auto pageLine =
            std::find_if(faultedLines.begin(), faultedLines.end(), [](const std::string& line) {
                return line.starts_with("下载地址：") && line.ends_with("/p2/");
            });
        ASSERT_NE(pageLine, faultedLines.end());
        ASSERT_NE(pageLine + 1, faultedLines.end());
        EXPECT_THAT(pageLine[1], testing::StartsWith(c.retryLine));
        faultedLines.erase(pageLine + 1);
        EXPECT_EQ(faultedLines, lines(plainLog));
    }
}

// Two tracks wait to retry (one for a minute) while two stalled audio files hold both slots: the
// track whose wait ends gets no slot while none is free, so no third request starts, and neither
// does the next track. A stop then ends the job at once, the minute's wait included.
TEST_F(ParallelAlbumTest, AWaitingTrackTakesASlotAgainOnlyWhenOneIsFree) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[[
      {"trackId":"930","title":"Later","size":3000,"audio":"503","faultTimes":1,"retryAfter":"60"},
      {"trackId":"931","title":"Soon","size":3000,"audio":"503","faultTimes":1,"retryAfter":"2"},
      {"trackId":"932","title":"Stuck","size":400000,"fault":"stall"},
      {"trackId":"933","title":"Stuck","size":400000,"fault":"stall"},
      {"trackId":"934","title":"Next","size":3000}]]}]})",
             120);
    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    tk.WriteText(MainControl(names::kAlbumBox), PageUrl("qinggan/16218431"));
    tk.WriteText(MainControl(names::kFirstPageBox), "1");
    tk.WriteText(MainControl(names::kLastPageBox), "1");
    tk.WriteText(MainControl(names::kParallelTracksBox), "2");
    std::atomic<bool> ended = false;
    jobs::JobOutcome outcome;
    std::jthread job([&](std::stop_token stop) {
        outcome = jobs::AlbumDownloadJob(tk, stop);
        ended = true;
    });
    auto trackRequests = [&] {
        std::vector<std::string> targets = RequestTargets("/revision/play/");
        for (const std::string& target : RequestTargets("/audio/"))
            targets.push_back(target);
        return targets;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            return RequestTargets("/audio/932.m4a").size() + RequestTargets("/audio/933.m4a").size() == 2;
        },
        20s))
        << "the stalled tracks did not get the slots of the waiting ones";
    const std::vector<std::string> before = trackRequests();
    EXPECT_EQ(before.size(), 6u); // the four audio queries and the two audio files
    // The second track's wait of 2 s ends within this.
    EXPECT_FALSE(waitFor([&] { return trackRequests().size() > before.size(); }, 4s))
        << "a request started while two were in flight: " << trackRequests().back();
    EXPECT_THAT(Utf8(tk.ReadText(MainControl(names::kLogBox))),
                testing::HasSubstr(" HTTP 503，60秒后重试(1/3)...\r\n"));

    job.request_stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s)) << "the stop did not end the job";
    job.join();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.stored + outcome.failed, 0);
    EXPECT_EQ(trackRequests(), before);
    const std::string log = Utf8(tk.ReadText(MainControl(names::kLogBox)));
    EXPECT_THAT(log, testing::EndsWith("下载已停止.\r\n"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("下载失败")));
    for (const char* partial : {"qinggan/3.Stuck.m4a.part", "qinggan/4.Stuck.m4a.part"})
        EXPECT_TRUE(std::filesystem::exists(RunPath(partial))) << partial;
}

} // namespace
} // namespace sonavo::test
