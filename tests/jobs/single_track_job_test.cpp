// The single-track job end to end: the console toolkit in this process, sonavo-sim as the platform.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SingleTrackJobTest : public SimJobTest {};

TEST_F(SingleTrackJobTest, StoresTheTrackUnderItsAuthor) {
    StartSim(R"({"tracks":[{"trackId":"452081022","title":"C?D","nickname":"A B","size":70000}]})");
    const JobRun run = RunTrack(PageUrl("keji/8125936/452081022"));

    EXPECT_EQ(Utf8(run.log), "下载地址：" + Utf8(PageUrl("keji/8125936/452081022/")) + "CD\r\n" +
                                 "|AB.CD.m4a" + Utf8(AudioUrl("452081022")) + "|下载中...\r\n" +
                                 " 下载完成\r\n");
    EXPECT_EQ(ReadFileBytes(RunPath("AB/CD.m4a")), SimAudioBytes("452081022", 70000));
    EXPECT_THAT(StoredFiles(), ElementsAre("AB/CD.m4a"));
    EXPECT_THAT(RequestTargets("/revision/"), ElementsAre("/revision/track/trackPageInfo?trackId=452081022",
                                                          "/revision/play/v1/audio?id=452081022&ptype=1"));
    EXPECT_FALSE(run.outcome.refused);
    EXPECT_EQ(run.outcome.stored, 1);
    EXPECT_EQ(run.outcome.failed, 0);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
    EXPECT_EQ(run.messages[0].owner, MainWindowName());
    EXPECT_EQ(run.captionAtClosingBox, "正在下载中"_gbk);
    EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
}

TEST_F(SingleTrackJobTest, AddressCheckObservesLetterCase) {
    StartSim(R"({"tracks":[{"trackId":"452081022","title":"T","nickname":"N","size":1000}]})");
    const std::string port = host().substr(host().rfind(':'));
    setenv("SONAVO_PLATFORM_HOST", ("localhost" + port).c_str(), 1);
    struct Case {
        std::string address;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"https://LOCALHOST" + port + "/keji/8125936/452081022", true},
        {"https://example.org/keji/8125936/452081022", true},
        // The host anywhere in the text passes; the track id is still the last segment.
        {"https://example.org/go?to=localhost" + port + "/keji/8125936/452081022", false},
        {"https://localhost" + port + "/keji/8125936/452081022/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sim().clearRequests();
        const JobRun run = RunTrack(c.address);
        EXPECT_EQ(run.outcome.refused, c.refused);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
        if (c.refused) {
            EXPECT_EQ(Utf8(run.messages[0].text), "请输入Sonavo网地址");
            EXPECT_EQ(run.messages[0].owner, "");
            EXPECT_EQ(run.log, "");
            EXPECT_THAT(sim().requests(), IsEmpty());
        } else {
            EXPECT_EQ(Utf8(run.messages[0].text), "下载完毕");
            // Stored by the first address that passed, skipped as stored by the later ones.
            EXPECT_EQ(run.outcome.stored + run.outcome.skipped, 1);
            EXPECT_THAT(RequestTargets("/revision/track/"),
                        ElementsAre("/revision/track/trackPageInfo?trackId=452081022"));
        }
    }
    EXPECT_EQ(ReadFileBytes(RunPath("N/T.m4a")), SimAudioBytes("452081022", 1000));
}

// Author and title are cleaned into one folder and one file name directly below the run directory.
TEST_F(SingleTrackJobTest, AuthorAndTitleBecomeSafeNames) {
    StartSim(R"({"tracks":[
      {"trackId":"801","nickname":"   ","title":"A B","size":1000},
      {"trackId":"802","nickname":"...","title":"x/y\\z","size":1000},
      {"trackId":"803","nickname":"a/b\\c:d?","title":"say \"hi\" *now* <ok>|","size":1000},
      {"trackId":"804","nickname":"..","title":"..","size":1000},
      {"trackId":"805","nickname":"主播 一号","title":"第1集\t开始","size":1000}]})");
    struct Case {
        std::string trackId, loggedAuthor, title, storedAs;
    };
    const std::vector<Case> cases = {
        {"801", "", "AB", "Sonavo/AB.m4a"},
        {"802", "", "xyz", "Sonavo/xyz.m4a"},
        {"803", "abcd", "sayhinowok", "abcd/sayhinowok.m4a"},
        {"804", "", "..", "Sonavo/...m4a"},
        {"805", "主播一号", "第1集开始", "主播一号/第1集开始.m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trackId);
        const std::string address = "https://" + host() + "/keji/8125936/" + c.trackId;
        const JobRun run = RunTrack(address);
        EXPECT_EQ(Utf8(run.log), "下载地址：" + address + "/" + c.title + "\r\n" + "|" + c.loggedAuthor +
                                     "." + c.title + ".m4a" + Utf8(AudioUrl(c.trackId)) + "|下载中...\r\n" +
                                     " 下载完成\r\n");
        EXPECT_EQ(ReadFileBytes(RunPath(c.storedAs)), SimAudioBytes(c.trackId, 1000));
    }
    EXPECT_THAT(StoredFiles(), ElementsAre("Sonavo/...m4a", "Sonavo/AB.m4a", "Sonavo/xyz.m4a",
                                           "abcd/sayhinowok.m4a", "主播一号/第1集开始.m4a"));
}

// An author or a title longer than a name may be is cut at a character boundary: the folder to
// 255 bytes, the file name with ".m4a" to 255 less the room of its temporary name.
TEST_F(SingleTrackJobTest, OverlongAuthorAndTitleAreShortened) {
    std::string longText;
    for (int i = 0; i < 100; ++i)
        longText += "长"; // 3 bytes each in UTF-8
    StartSim(R"({"tracks":[{"trackId":"1101","nickname":")" + longText + R"(","title":")" + longText +
             R"(","size":3000}]})");
    const std::string address = "https://" + host() + "/keji/8125936/1101";
    const JobRun run = RunTrack(address);

    const std::string author = longText.substr(0, 85 * 3); // 255 bytes
    const std::string title = longText.substr(0, 78 * 3);  // + ".m4a" + a temporary suffix fits
    EXPECT_EQ(Utf8(run.log), "下载地址：" + address + "/" + title + "\r\n" + "|" + author + "." + title +
                                 ".m4a" + Utf8(AudioUrl("1101")) + "|下载中...\r\n" + " 下载完成\r\n");
    EXPECT_EQ(ReadFileBytes(RunPath(author + "/" + title + ".m4a")), SimAudioBytes("1101", 3000));
    EXPECT_THAT(StoredFiles(), ElementsAre(author + "/" + title + ".m4a"));
}

// A track whose audio could not be fetched writes nothing, keeps the file that stood there and is
// logged as failed; the job still ends with its closing box.
TEST_F(SingleTrackJobTest, FailedFetchKeepsTheStoredFile) {
    StartSim(R"({"tracks":[
      {"trackId":"901","nickname":"N","title":"Missing","size":1000,"fault":"404"},
      {"trackId":"902","nickname":"N","title":"Cut","size":300000,"fault":"reset"},
      {"trackId":"903","nickname":"N","title":"Paid","size":1000,"audio":"no-src"},
      {"trackId":"904","nickname":"N","title":"Empty","size":1000,"fault":"empty"}]})");
    SetRetryPolicy(QuickRetries(0)); // each fault for good
    std::filesystem::create_directories(RunPath("N"));
    const std::string goodBytes = "the file stored last week";
    for (const char* name : {"N/Missing.m4a", "N/Cut.m4a", "N/Paid.m4a", "N/Empty.m4a"}) {
        WriteFileBytes(RunPath(name), goodBytes);
    }
    struct Case {
        std::string trackId, title, loggedAudio, reason;
    };
    const std::vector<Case> cases = {
        {"901", "Missing", Utf8(AudioUrl("901")), "HTTP 404"},
        {"902", "Cut", Utf8(AudioUrl("902")), "连接中断"},
        {"903", "Paid", "", "没有音频地址"},
        {"904", "Empty", Utf8(AudioUrl("904")), "回复有误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string address = "https://" + host() + "/keji/8125936/" + c.trackId;
        const JobRun run = RunTrack(address);
        EXPECT_EQ(Utf8(run.log), "下载地址：" + address + "/" + c.title + "\r\n" + "|N." + c.title + ".m4a" +
                                     c.loggedAudio + "|下载中...\r\n" + " 下载失败（" + c.reason + "）\r\n");
        EXPECT_EQ(ReadFileBytes(RunPath("N/" + c.title + ".m4a")), goodBytes);
        EXPECT_EQ(run.outcome.failed, 1);
        EXPECT_EQ(run.outcome.stored, 0);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
        EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
    }
    // The cut file keeps its bytes beside it, for the next run to go on from.
    EXPECT_THAT(StoredFiles(), ElementsAre("N/Cut.m4a", "N/Cut.m4a.part", "N/Cut.m4a.part.meta",
                                           "N/Empty.m4a", "N/Missing.m4a", "N/Paid.m4a"));
}

// Page information that is not JSON gives no author and no title; the audio is still stored,
// under the fall-back folder with the bare extension as its name.
TEST_F(SingleTrackJobTest, UnreadablePageInformationFallsBackToSonavo) {
    StartSim(R"({"tracks":[{"trackId":"1001","nickname":"N","title":"T","size":2000,"info":"not-json"}]})");
    const std::string address = "https://" + host() + "/keji/8125936/1001";
    const JobRun run = RunTrack(address);
    EXPECT_EQ(Utf8(run.log), "下载地址：" + address + "/\r\n" + "|..m4a" + Utf8(AudioUrl("1001")) +
                                 "|下载中...\r\n" + " 下载完成\r\n");
    EXPECT_EQ(ReadFileBytes(RunPath("Sonavo/.m4a")), SimAudioBytes("1001", 2000));
}

} // namespace
} // namespace sonavo::test
