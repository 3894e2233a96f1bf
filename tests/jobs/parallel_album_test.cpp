// Several album tracks at once: the log and the files are those of one track at a time, a slow
// track keeps its place ahead of faster ones, no more tracks are in flight than asked for, and
// a stop ends them all.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Three pages; a large first track (slow behind the rate limit) with faster ones after it, and
// failures of each kind among them.
const char* const kMixedAlbum = R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
  [{"trackId":"901","title":"Big","size":2500000},
   {"trackId":"902","title":"Small","size":3000},
   {"trackId":"903","title":"Gone","size":3000,"fault":"404"},
   {"trackId":"904","title":"Paid","size":3000,"audio":"no-src"},
   {"trackId":"905","title":"Small","size":4000}],
  [{"trackId":"906","title":"Dropping","size":60000,"fault":"reset"},
   {"trackId":"907","title":"Tail","size":5000}],
  [{"trackId":"908","title":"Last","size":6000}]]}]})";

class ParallelAlbumTest : public SimJobTest {
  protected:
    JobRun RunWith(const std::string& parallel) {
        JobWindow window;
        window.SetRetryPolicy(QuickRetries(2));
        window.toolkit().WriteText(MainControl(names::kParallelTracksBox), parallel);
        return window.RunAlbum(PageUrl("qinggan/16218431"), "1", "5");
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

TEST_F(ParallelAlbumTest, FourAtOnceLogAndStoreExactlyWhatOneAtATimeDoes) {
    SimOptions options;
    options.catalogueJson = kMixedAlbum;
    options.rateBytesPerSecond = 4 * 1024 * 1024;
    StartSim(options);

    const JobRun one = RunWith("1");
    ASSERT_TRUE(one.ended);
    const std::map<std::string, std::string> filesOfOne = TakeFiles();
    const JobRun four = RunWith("4");
    ASSERT_TRUE(four.ended);
    const std::map<std::string, std::string> filesOfFour = TakeFiles();

    EXPECT_EQ(Utf8(four.log), Utf8(one.log));
    EXPECT_EQ(filesOfFour, filesOfOne);
    EXPECT_EQ(filesOfOne.at("qinggan/1.Big.m4a"), SimAudioBytes("901", 2500000));
    // The second track called "Small" (number 5) never takes the first one's name.
    EXPECT_EQ(filesOfOne.at("qinggan/2.Small.m4a"), SimAudioBytes("902", 3000));
    EXPECT_EQ(filesOfOne.at("qinggan/5.Small.m4a"), SimAudioBytes("905", 4000));
    EXPECT_THAT(Utf8(one.log), testing::HasSubstr(" 连接中断，1秒后重试(2/2)...\r\n 下载失败.\r\n"));
    EXPECT_THAT(Utf8(one.log), testing::EndsWith("第4页没有曲目，专辑到此结束.\r\n"));
    for (const JobRun* run : {&one, &four}) {
        EXPECT_EQ(run->outcome.stored, 5);
        EXPECT_EQ(run->outcome.failed, 3);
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

} // namespace
} // namespace sonavo::test
