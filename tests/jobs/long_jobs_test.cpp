// Jobs that meet faults, re-runs and stops: transient failures retried with a line in the log,
// permanent ones not; a cut file resumed; stored tracks skipped; the album's end found; blanks
// around an address forgiven; a stop that keeps the partial file.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <stop_token>
#include <thread>

#include "toolkit/window_job_log.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

class LongJobTest : public SimJobTest {
  protected:
    std::vector<SimRequest> Requests(const std::string& pathPrefix) const {
        std::vector<SimRequest> found;
        for (const SimRequest& request : sim().requests())
            if (request.target.rfind(pathPrefix, 0) == 0) found.push_back(request);
        return found;
    }
    std::string TrackPage(const std::string& trackId) const {
        return "https://" + host() + "/keji/8125936/" + trackId;
    }
};

TEST_F(LongJobTest, TransientFailuresAreRetriedWithALineEachAndTheTrackIsStored) {
    StartSim(R"({"tracks":[
      {"trackId":"501","nickname":"N","title":"Busy","size":50000,"fault":"503","retryAfter":"1","faultTimes":2},
      {"trackId":"502","nickname":"N","title":"Limited","size":50000,"fault":"429","retryAfter":"0","faultTimes":1},
      {"trackId":"503","nickname":"N","title":"Query","size":50000,"audio":"500","faultTimes":1},
      {"trackId":"504","nickname":"N","title":"Dropped","size":50000,"fault":"reset","faultTimes":3}]})");
    SetRetryPolicy(QuickRetries(3));
    struct Case {
        std::string trackId, title;
        std::vector<std::string> retryLines; // between the track's lines
        std::size_t audioRequests;
    };
    const std::vector<Case> cases = {
        // The server's Retry-After is the wait.
        {"501", "Busy", {" HTTP 503，1秒后重试(1/3)...\r\n", " HTTP 503，1秒后重试(2/3)...\r\n"}, 3},
        {"502", "Limited", {" HTTP 429，0秒后重试(1/3)...\r\n"}, 2},
        // The audio query is retried too; its retry comes before the track's line and names it.
        {"503", "Query", {}, 1},
        // Each cut brought some KiB, too little to renew the retries: each uses one, and the
        // count in the lines climbs.
        {"504",
         "Dropped",
         {" 连接中断，1秒后重试(1/3)...\r\n", " 连接中断，1秒后重试(2/3)...\r\n",
          " 连接中断，1秒后重试(3/3)...\r\n"},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        sim().clearRequests();
        const JobRun run = RunTrack(TrackPage(c.trackId));
        std::string expected = "下载地址：" + Utf8(TrackPage(c.trackId)) + "/" + c.title + "\r\n";
        if (c.trackId == "503") expected += "|N.Query.m4a| HTTP 500，1秒后重试(1/3)...\r\n";
        expected += "|N." + c.title + ".m4a" + Utf8(AudioUrl(c.trackId)) + "|下载中...\r\n";
        for (const std::string& line : c.retryLines)
            expected += line;
        expected += " 下载完成\r\n";
        EXPECT_EQ(Utf8(run.log), expected);
        EXPECT_EQ(ReadFileBytes(RunPath("N/" + c.title + ".m4a")), SimAudioBytes(c.trackId, 50000));
        EXPECT_EQ(Requests("/audio/").size(), c.audioRequests);
        EXPECT_EQ(run.outcome.stored, 1);
        EXPECT_EQ(run.outcome.failed, 0);
    }
    EXPECT_THAT(StoredFiles(), ElementsAre("N/Busy.m4a", "N/Dropped.m4a", "N/Limited.m4a", "N/Query.m4a"));
}

TEST_F(LongJobTest, PermanentFailuresAreNotRetried) {
    StartSim(R"({"tracks":[
      {"trackId":"601","nickname":"N","title":"Gone","size":1000,"fault":"404"},
      {"trackId":"602","nickname":"N","title":"Paid","size":1000,"audio":"no-src"},
      {"trackId":"603","nickname":"N","title":"Html","size":1000,"audio":"not-json"},
      {"trackId":"604","nickname":"N","title":"Unknown","size":1000,"audio":"404"}]})");
    SetRetryPolicy(QuickRetries(3));
    struct Case {
        const char* trackId;
        const char* reason;
    };
    for (const Case c : {Case{"601", "HTTP 404"}, Case{"602", "没有音频地址"}, Case{"603", "回复有误"},
                         Case{"604", "HTTP 404"}}) {
        const char* trackId = c.trackId;
        SCOPED_TRACE(trackId);
        sim().clearRequests();
        const JobRun run = RunTrack(TrackPage(trackId));
        EXPECT_THAT(Utf8(run.log), Not(HasSubstr("重试")));
        EXPECT_THAT(Utf8(run.log), HasSubstr(std::string(" 下载失败（") + c.reason + "）\r\n"));
        EXPECT_EQ(Requests("/revision/play/v1/audio").size(), 1u);
        EXPECT_LE(Requests("/audio/").size(), 1u);
        EXPECT_EQ(run.outcome.failed, 1);
    }
}

// The connection drops halfway through the file: the retry asks only for the rest, guarded by
// the validator of the first reply, and the stored file is whole.
TEST_F(LongJobTest, ACutFileIsResumedFromWhereItStopped) {
    StartSim(
        R"({"tracks":[{"trackId":"701","nickname":"N","title":"Long","size":3000000,"fault":"reset","faultTimes":1}]})");
    SetRetryPolicy(QuickRetries(3));
    const JobRun run = RunTrack(TrackPage("701"));
    EXPECT_THAT(Utf8(run.log), HasSubstr(" 连接中断，1秒后重试(1/3)...\r\n 下载完成\r\n"));
    EXPECT_EQ(ReadFileBytes(RunPath("N/Long.m4a")), SimAudioBytes("701", 3000000));
    const std::vector<SimRequest> audio = Requests("/audio/");
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_FALSE(audio[0].hasHeader("Range"));
    const std::string range = audio[1].header("Range");
    ASSERT_THAT(range, testing::StartsWith("bytes="));
    EXPECT_GT(std::stoll(range.substr(6)), 0) << range;
    EXPECT_THAT(range, testing::EndsWith("-"));
    EXPECT_FALSE(audio[1].header("If-Range").empty());
    EXPECT_THAT(StoredFiles(), ElementsAre("N/Long.m4a")) << "no partial file is left";
}

const char* const kTwoPageAlbum = R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
  [{"trackId":"392140083","title":"一","size":3000},{"trackId":"392140090","title":"二","size":1000}],
  [{"trackId":"392140091","title":"三","size":5000}]]}]})";

TEST_F(LongJobTest, ARerunSkipsStoredTracksAndFetchesOnlyWhatIsMissing) {
    StartSim(kTwoPageAlbum);
    const std::string album = PageUrl("qinggan/16218431");
    ASSERT_EQ(RunAlbum(album, "1", "2").outcome.stored, 3);

    sim().clearRequests();
    JobRun run = RunAlbum(album, "1", "2");
    EXPECT_EQ(Utf8(run.log), "下载地址：" + Utf8(PageUrl("qinggan/16218431/p1/")) + "\r\n" +
                                 "qinggan1.一 已下载，跳过.\r\n" + "qinggan2.二 已下载，跳过.\r\n" +
                                 "下载地址：" + Utf8(PageUrl("qinggan/16218431/p2/")) + "\r\n" +
                                 "qinggan1.三 已下载，跳过.\r\n");
    EXPECT_THAT(Requests("/revision/play/"), IsEmpty());
    EXPECT_THAT(Requests("/audio/"), IsEmpty());
    EXPECT_EQ(run.outcome.skipped, 3);
    EXPECT_EQ(run.outcome.stored, 0);

    // A deleted file and one cut short by hand are fetched again, nothing else.
    std::filesystem::remove(RunPath("qinggan/2.二.m4a"));
    WriteFileBytes(RunPath("qinggan/1.三.m4a"), "cut");
    sim().clearRequests();
    run = RunAlbum(album, "1", "2");
    EXPECT_THAT(RequestTargets("/audio/"), ElementsAre("/audio/392140090.m4a", "/audio/392140091.m4a"));
    EXPECT_EQ(run.outcome.skipped, 1);
    EXPECT_EQ(run.outcome.stored, 2);
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/1.三.m4a")), SimAudioBytes("392140091", 5000));

    // Unticking the box fetches everything again.
    sim().clearRequests();
    JobWindow window;
    window.toolkit().WriteChecked(MainControl(names::kSkipStoredBox), false);
    run = window.RunAlbum(album, "1", "2");
    EXPECT_EQ(run.outcome.stored, 3);
    EXPECT_EQ(RequestTargets("/audio/").size(), 3u);
    EXPECT_THAT(StoredFiles(), ElementsAre("qinggan/1.一.m4a", "qinggan/1.三.m4a", "qinggan/16218431.m3u8",
                                           "qinggan/2.二.m4a"));
}

TEST_F(LongJobTest, ASingleTrackStoredBeforeIsSkipped) {
    StartSim(R"({"tracks":[{"trackId":"452081022","title":"C?D","nickname":"A B","size":7000}]})");
    ASSERT_EQ(RunTrack(TrackPage("452081022")).outcome.stored, 1);
    sim().clearRequests();
    const JobRun run = RunTrack(TrackPage("452081022"));
    EXPECT_EQ(Utf8(run.log),
              "下载地址：" + Utf8(TrackPage("452081022")) + "/CD\r\n|AB.CD.m4a|已下载，跳过\r\n");
    EXPECT_THAT(RequestTargets("/revision/"), ElementsAre("/revision/track/trackPageInfo?trackId=452081022"));
    EXPECT_EQ(run.outcome.skipped, 1);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
}

// A user who does not know how many pages the album has types a far page as the last one.
TEST_F(LongJobTest, AnEmptyPageAfterPagesWithTracksEndsTheAlbum) {
    StartSim(kTwoPageAlbum);
    const JobRun run = RunAlbum(PageUrl("qinggan/16218431"), "1", "100000");
    EXPECT_THAT(Utf8(run.log), testing::EndsWith("下载地址：" + Utf8(PageUrl("qinggan/16218431/p3/")) +
                                                 "\r\n" + "第3页没有曲目，专辑到此结束.\r\n"));
    EXPECT_EQ(RequestTargets("/revision/album/").size(), 3u);
    EXPECT_EQ(run.outcome.stored, 3);

    // Pages before the first one with tracks do not end it.
    sim().clearRequests();
    const JobRun late = RunAlbum(PageUrl("qinggan/16218431"), "2", "5");
    EXPECT_EQ(RequestTargets("/revision/album/").size(), 2u);
    EXPECT_THAT(Utf8(late.log), HasSubstr("第3页没有曲目"));
}

// What the job knows of the album's end outlasts a page it could not read, and a range that
// starts past the end costs one request; empty pages 0 and 1 at the start end nothing.
TEST_F(LongJobTest, TheAlbumsEndIsFoundAfterAnUnreadablePageAndFromARangePastIt) {
    StartSim(R"({"albums":[
      {"category":"qinggan","albumId":"16218431","pages":[
        [{"trackId":"392140083","title":"一","size":3000}], [{"trackId":"392140091","title":"三","size":5000}]]},
      {"category":"qinggan","albumId":"16218432","pageFaults":{"2":"not-json"},"pages":[
        [{"trackId":"392140092","title":"四","size":3000}], [{"trackId":"392140093","title":"五","size":3000}]]}]})");
    SetRetryPolicy(QuickRetries(1));
    struct Case {
        const char* name;
        std::string album, first, last;
        std::vector<std::string> pagesAsked; // in order
        std::string after;                   // the line after the album's end
    };
    const Case cases[] = {
        {"unreadable page after one with tracks", "16218432", "1", "12", {"1", "2", "3"}, ""},
        {"unreadable first page", "16218432", "2", "12", {"2", "3"}, ""},
        {"range past the end", "16218431", "3", "300", {"3"}, "没有找到可下载的音频。\r\n"},
        {"empty page 0 first", "16218431", "0", "9", {"0", "1", "2", "3"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().clearRequests();
        const JobRun run = RunAlbum(PageUrl("qinggan/" + c.album), c.first, c.last);
        std::vector<std::string> expected;
        for (const std::string& page : c.pagesAsked)
            expected.push_back("/revision/album/v1/getTracksList?albumId=" + c.album + "&pageNum=" + page);
        EXPECT_THAT(RequestTargets("/revision/album/"), testing::ElementsAreArray(expected));
        const std::string& last = c.pagesAsked.back();
        EXPECT_THAT(Utf8(run.log),
                    testing::EndsWith("下载地址：" + Utf8(PageUrl("qinggan/" + c.album + "/p" + last + "/")) +
                                      "\r\n第" + last + "页没有曲目，专辑到此结束.\r\n" + c.after));
    }
}

TEST_F(LongJobTest, BlanksAndLineBreaksAroundAnAddressAreIgnored) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"392140083","title":"一","size":3000}]]}],
      "tracks":[{"trackId":"452081022","title":"T","nickname":"N","size":7000}]})");
    const std::vector<std::pair<std::string, std::string>> blanks = {
        {" ", " \n"},
        {"\t", "\r\n"},
        {"　", "　"_gbk},
        {"  \r\n", " "},
        // A no-break space, as a copy from a web page may bring (GB18030 bytes).
        {"\x81\x30\x84\x32", "\x81\x30\x84\x32 "}};
    for (const auto& [before, after] : blanks) {
        const std::string lead = before == "　" ? "　"_gbk : before;
        SCOPED_TRACE(Utf8(lead + "|" + after));
        sim().clearRequests();
        const JobRun track = RunTrack(lead + TrackPage("452081022") + after);
        EXPECT_EQ(track.outcome.stored, 1);
        EXPECT_THAT(RequestTargets("/revision/"),
                    ElementsAre("/revision/track/trackPageInfo?trackId=452081022",
                                "/revision/play/v1/audio?id=452081022&ptype=1"));
        std::filesystem::remove_all(RunPath("N"));
        std::filesystem::remove_all(RunPath("data"));

        const JobRun album = RunAlbum(lead + PageUrl("qinggan/16218431") + after, "1", "1");
        EXPECT_EQ(album.outcome.stored, 1);
        EXPECT_THAT(Utf8(album.log),
                    testing::StartsWith("下载地址：" + Utf8(PageUrl("qinggan/16218431/p1/")) + "\r\n"));
        std::filesystem::remove_all(RunPath("data"));
    }
}

// The stop of a window or of a signal: the job ends within a second, and the file in flight
// keeps its partial bytes for the next run.
TEST_F(LongJobTest, AStopEndsTheJobAndKeepsThePartialFile) {
    StartSim(R"({"tracks":[{"trackId":"801","nickname":"N","title":"Slow","size":400000,"fault":"stall"}]})",
             120);
    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    tk.WriteText(MainControl(names::kTrackBox), TrackPage("801"));
    jobs::JobOutcome outcome;
    std::atomic<bool> ended = false;
    std::jthread job([&](std::stop_token stop) {
        outcome = jobs::SingleTrackDownloadJob(tk, stop);
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return !RequestTargets("/audio/801.m4a").empty(); }, 30s));
    // Bytes have come: a fetch stopped before its first byte leaves no partial file.
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code noSize;
            return std::filesystem::file_size(RunPath("N/Slow.m4a.part"), noSize) > 0 && !noSize;
        },
        30s));
    job.request_stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s)) << "the stop did not end the job";
    job.join();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.failed, 0);
    EXPECT_THAT(Utf8(tk.ReadText(MainControl(names::kLogBox))),
                testing::EndsWith("|下载中...\r\n下载已停止.\r\n"));
    EXPECT_EQ(tk.ReadText(MainControl(names::kStartButton)), "开始下载"_gbk);
    EXPECT_FALSE(std::filesystem::exists(RunPath("N/Slow.m4a")));
    EXPECT_TRUE(std::filesystem::exists(RunPath("N/Slow.m4a.part")));
}

} // namespace
} // namespace sonavo::test
