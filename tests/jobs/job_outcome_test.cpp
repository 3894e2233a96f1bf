// What a job tells of how far it has come and how it ended: the bar's share while pages remain,
// the outcome line with its failed pages and missing MP3 copies, the box that carries it, and the
// line of a job that found nothing.
#include "jobs/job_outcome.h"

#include <gmock/gmock.h>

#include <map>
#include <thread>
#include <vector>

#include "support/sim_job_fixture.h"
#include "toolkit/window_job_log.h"

namespace sonavo::test {
namespace {

using jobs::WindowJobLog;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

TEST(JobOutcomeTest, TheLineNamesFailedPagesAndMissingMp3sOnlyWhenThereAreSome) {
    struct Case {
        jobs::JobOutcome outcome;
        std::string line;
    };
    const auto outcome = [](int listed, int stored, int failed, int skipped, int failedPages, int noMp3) {
        jobs::JobOutcome o;
        o.listed = listed;
        o.stored = stored;
        o.failed = failed;
        o.skipped = skipped;
        o.failedPages = failedPages;
        o.mp3EncoderFailed = noMp3;
        return o;
    };
    const Case cases[] = {
        {outcome(3, 2, 1, 0, 0, 0), "已完成 3/3：成功 2，失败 1，跳过 0"},
        {outcome(40, 20, 0, 0, 1, 0), "已完成 20/40：成功 20，失败 0，跳过 0，曲目列表读取失败 1页"},
        {outcome(17, 17, 0, 0, 0, 17), "已完成 17/17：成功 17，失败 0，跳过 0，没有生成MP3 17"},
        {outcome(5, 1, 1, 1, 2, 1),
         "已完成 3/5：成功 1，失败 1，跳过 1，曲目列表读取失败 2页，没有生成MP3 1"},
        {outcome(0, 0, 0, 0, 0, 0), "已完成 0/0：成功 0，失败 0，跳过 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(jobs::OutcomeLine(c.outcome)), c.line);
}

TEST(JobOutcomeTest, TheTotalIsEstimatedFromThePagesStillToRead) {
    struct Case {
        int known;
        long long pagesListing, pagesLeft;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 5, 0},                   // nothing read yet: no estimate
        {20, 1, 7, 160},                // page 1 of 8 listed 20
        {27, 2, 0, 27},                 // every page read
        {21, 2, 3, 21 + 11 * 3},        // 20 and 1: eleven a page, rounded up
        {0, 0, 0, 0},                   // an empty range
        {20, 1, 99'999'999, 1LL << 30}, // a wild range does not overflow
    };
    for (const Case& c : cases)
        EXPECT_EQ(jobs::EstimatedTracks(c.known, c.pagesListing, c.pagesLeft), c.expected)
            << c.known << " " << c.pagesListing << " " << c.pagesLeft;
}

class JobOutcomeSimTest : public SimJobTest {};

// While page 3 of four keeps the job waiting, the tracks of pages 1 and 2 are all done: the bar
// stands at half (two pages' tracks expected on each of the two left), not at its end. A job
// that ends reads exactly 1.
TEST_F(JobOutcomeSimTest, TheBarNeverNearsItsEndWhilePagesRemain) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"1","pageFaults":{"3":"stall"},"pages":[
        [{"trackId":"101","title":"一","size":2000}, {"trackId":"102","title":"二","size":2000}],
        [{"trackId":"201","title":"三","size":2000}, {"trackId":"202","title":"四","size":2000}],
        [{"trackId":"301","title":"五","size":2000}]]},
      {"category":"qinggan","albumId":"2","pages":[[{"trackId":"401","title":"六","size":2000}],
        [{"trackId":"501","title":"七","size":2000}]]}]})",
             60);
    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    jobs::AlbumRequest request;
    request.address = PageUrl("qinggan/1");
    request.firstPage = "1";
    request.lastPage = "4";
    jobs::JobProgress progress;
    std::jthread job([&](std::stop_token stop) {
        WindowJobLog log(tk, jobs::JobKind::Album);
        jobs::RunAlbumJob(request, log, stop, &progress);
    });
    ASSERT_TRUE(waitFor([&] { return progress.tracksDone.load() == 4; }, 30s));
    EXPECT_EQ(progress.tracksExpected.load(), 8);
    EXPECT_DOUBLE_EQ(progress.Fraction(), 0.5);
    job.request_stop();
    job.join();
    EXPECT_TRUE(progress.Outcome().stopped);

    // The same album's end found past the range's pages: the total is what was listed.
    request.address = PageUrl("qinggan/2");
    request.lastPage = "30";
    jobs::JobProgress whole;
    WindowJobLog log(tk, jobs::JobKind::Album);
    const jobs::JobOutcome outcome = jobs::RunAlbumJob(request, log, {}, &whole);
    EXPECT_EQ(outcome.stored, 2);
    EXPECT_TRUE(whole.ended.load());
    EXPECT_DOUBLE_EQ(whole.Fraction(), 1.0);
}

// The outcome counts an unreadable page and a failed track; the "下载完毕" box carries the line
// under its text, and the log says so when a job found nothing at all.
TEST_F(JobOutcomeSimTest, TheBoxCarriesTheOutcomeAndAnEmptyJobSaysSo) {
    StartSim(R"({"albums":[
      {"category":"qinggan","albumId":"1","pageFaults":{"2":"not-json"},"pages":[
        [{"trackId":"101","title":"好","size":1000}, {"trackId":"102","title":"坏","size":1000,"fault":"404"}],
        [{"trackId":"201","title":"读不到","size":1000}],
        [{"trackId":"301","title":"末","size":1000}]]},
      {"category":"qinggan","albumId":"2","pages":[[{"trackId":"401","title":"唯一","size":1000}]]}]})");
    struct Case {
        const char* name;
        std::string address, first, last;
        std::string detail;    // the line under "下载完毕"
        bool saysNothingFound; // "没有找到可下载的音频。" before the box
    };
    const Case cases[] = {
        {"a page unreadable, a track failed", "qinggan/1", "1", "4",
         "已完成 3/3：成功 2，失败 1，跳过 0，曲目列表读取失败 1页", false},
        {"pages 2 to 1", "qinggan/2", "2", "1", "已完成 0/0：成功 0，失败 0，跳过 0", true},
        {"a range past the album's end", "qinggan/2", "5", "9", "已完成 0/0：成功 0，失败 0，跳过 0", true},
        {"an unknown album", "qinggan/99", "1", "1", "已完成 0/0：成功 0，失败 0，跳过 0", true},
        {"one track stored", "qinggan/2", "1", "1", "已完成 1/1：成功 1，失败 0，跳过 0", false},
        {"every track skipped", "qinggan/2", "1", "1", "已完成 1/1：成功 0，失败 0，跳过 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobRun run = RunAlbum(PageUrl(c.address), c.first, c.last);
        ASSERT_TRUE(run.ended);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(Utf8(run.messages[0].text), "下载完毕");
        EXPECT_EQ(Utf8(run.messages[0].detail), c.detail);
        EXPECT_EQ(Utf8(jobs::OutcomeLine(run.outcome)), c.detail);
        EXPECT_EQ(Utf8(run.log).ends_with("没有找到可下载的音频。\r\n"), c.saysNothingFound) << Utf8(run.log);
    }
}

// Retries of a page's track list stand under that page's line, not under the tracks before it.
TEST_F(JobOutcomeSimTest, APagesRetriesStandUnderItsLine) {
    StartSim(
        R"({"albums":[{"category":"qinggan","albumId":"1","pageFaults":{"2":"503"},"pageFaultTimes":{"2":1},
      "pages":[[{"trackId":"101","title":"一","size":1000}], [{"trackId":"201","title":"二","size":1000}]]}]})");
    SetRetryPolicy(QuickRetries(2));
    const JobRun run = RunAlbum(PageUrl("qinggan/1"), "1", "2");
    ASSERT_TRUE(run.ended);
    EXPECT_THAT(Utf8(run.log),
                ::testing::HasSubstr(" 下载完成.\r\n下载地址：" + Utf8(PageUrl("qinggan/1/p2/")) +
                                     "\r\n HTTP 503，1秒后重试(1/2)...\r\nqinggan1.二"));
    EXPECT_EQ(run.outcome.stored, 2);
}

} // namespace
} // namespace sonavo::test
