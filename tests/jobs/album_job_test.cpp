// The album job end to end: the console toolkit in this process, sonavo-sim as the platform.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <sys/inotify.h>
#include <unistd.h>

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Two pages of one album; the first track of page 1 has a title full of characters that
// cannot stand in a file name.
const char* const kTwoPageAlbum = R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
  [{"trackId":"392140083","title":"A/B: C?","size":262144},
   {"trackId":"392140090","title":"第2集 晚安","size":1000}],
  [{"trackId":"392140091","title":"Say \"Q\" *now*","size":5000}]
]}]})";

class AlbumJobTest : public SimJobTest {};

TEST_F(AlbumJobTest, StoresEveryTrackOfThePagesAndLogsEachStep) {
    StartSim(kTwoPageAlbum);
    const JobRun run = RunAlbum(PageUrl("qinggan/16218431"), "1", "2");

    const std::string expectedLog = "下载地址：" + Utf8(PageUrl("qinggan/16218431/p1/")) + "\r\n" +
                                    "qinggan1.AB-C" + Utf8(AudioUrl("392140083")) + "下载中...\r\n" +
                                    " 下载完成.\r\n" + "qinggan2.第2集晚安" + Utf8(AudioUrl("392140090")) +
                                    "下载中...\r\n" + " 下载完成.\r\n" + "下载地址：" +
                                    Utf8(PageUrl("qinggan/16218431/p2/")) + "\r\n" + "qinggan1.SayQnow" +
                                    Utf8(AudioUrl("392140091")) + "下载中...\r\n" + " 下载完成.\r\n";
    EXPECT_EQ(Utf8(run.log), expectedLog);

    EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"),
                ElementsAre("/revision/album/v1/getTracksList?albumId=16218431&pageNum=1",
                            "/revision/album/v1/getTracksList?albumId=16218431&pageNum=2"));
    EXPECT_THAT(RequestTargets("/revision/play/v1/audio"),
                ElementsAre("/revision/play/v1/audio?id=392140083&ptype=1",
                            "/revision/play/v1/audio?id=392140090&ptype=1",
                            "/revision/play/v1/audio?id=392140091&ptype=1"));

    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/1.AB-C.m4a")), SimAudioBytes("392140083", 262144));
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/2.第2集晚安.m4a")), SimAudioBytes("392140090", 1000));
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/1.SayQnow.m4a")), SimAudioBytes("392140091", 5000));
    EXPECT_THAT(StoredFiles(), ElementsAre("qinggan/1.AB-C.m4a", "qinggan/1.SayQnow.m4a",
                                           "qinggan/16218431.m3u8", "qinggan/2.第2集晚安.m4a"));

    EXPECT_FALSE(run.outcome.refused);
    EXPECT_EQ(run.outcome.stored, 3);
    EXPECT_EQ(run.outcome.failed, 0);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
    EXPECT_EQ(run.messages[0].owner, MainWindowName());
    EXPECT_EQ(run.captionAtClosingBox, "正在下载中"_gbk);
    EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
}

// The page boxes are read as integers; the page number sent is cut from each page address.
TEST_F(AlbumJobTest, PageRangeFollowsTheBoxesAsRead) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[[],[],[]]}]})");
    struct Case {
        std::string address, first, last; // UTF-8 paths after the host, and the boxes
        std::vector<std::string> loggedPages;
        std::vector<std::string> pageNumbersSent;
        std::string endLine; // an empty page from 2 on that starts the range, or a second empty page
                             // in a row, is the album's end
    };
    const std::vector<Case> cases = {
        {"qinggan/16218431/", "3", "1", {}, {}, ""},
        {"qinggan/16218431/", "2", "2", {"p2/"}, {"2"}, "第2页没有曲目，专辑到此结束.\r\n"},
        {"qinggan/16218431/", "a", "2", {"p0/", "p1/"}, {"0", "1"}, "第1页没有曲目，专辑到此结束.\r\n"},
        {"qinggan/16218431/", "  +1x", "１", {"p1/"}, {"1"}, ""},
        {"qinggan/16218431/", "　＋０", "０", {"p0/"}, {"0"}, ""},
        {"qinggan/16218431/", " ", "1", {"p0/", "p1/"}, {"0", "1"}, "第1页没有曲目，专辑到此结束.\r\n"},
        {"qinggan/16218431/p2/", "1", "2", {"p1/", "p2/"}, {"2", "2"}, "第2页没有曲目，专辑到此结束.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.first + " .. " + c.last);
        sim().clearRequests();
        const JobRun run = RunAlbum(PageUrl(c.address), text::FromUtf8(c.first), text::FromUtf8(c.last));

        std::string expectedLog;
        for (const std::string& page : c.loggedPages) {
            expectedLog += "下载地址：" + Utf8(PageUrl(c.address)) + page + "\r\n";
        }
        expectedLog += c.endLine;
        // No page listed a track: the job says so before its box.
        expectedLog += "没有找到可下载的音频。\r\n";
        EXPECT_EQ(Utf8(run.log), expectedLog);
        std::vector<std::string> expectedTargets;
        for (const std::string& number : c.pageNumbersSent) {
            expectedTargets.push_back("/revision/album/v1/getTracksList?albumId=16218431&pageNum=" + number);
        }
        EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"), ElementsAreArray(expectedTargets));
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
        EXPECT_EQ(run.outcome.failed + run.outcome.failedPages, 0);
    }
}

TEST_F(AlbumJobTest, RefusesMissingHostOrPageBoxesBeforeAnyRequest) {
    StartSim(kTwoPageAlbum);
    // The host written in other letters must be refused, so this case names the simulator by name.
    const std::string port = host().substr(host().rfind(':'));
    struct Case {
        std::string platformHost, address, first, last, message; // UTF-8
    };
    const std::vector<Case> cases = {
        {host(), "", "1", "1", "请输入Sonavo网专辑地址"},
        {host(), "https://example.org/qinggan/16218431/", "1", "1", "请输入Sonavo网专辑地址"},
        {"localhost" + port, "https://LOCALHOST" + port + "/qinggan/16218431/", "1", "1",
         "请输入Sonavo网专辑地址"},
        {host(), "https://" + host() + "/qinggan/16218431/", "", "1", "页码不能不填"},
        {host(), "https://" + host() + "/qinggan/16218431/", "1", "", "页码不能不填"},
        {host(), "https://" + host() + "/qinggan/16218431/", "", "", "页码不能不填"},
        {host(), "https://" + host() + "/qinggan/16218431/", "-1", "2", "页码不能小于0"},
        {host(), "https://" + host() + "/qinggan/16218431/", "　－１", "０", "页码不能小于0"},
        {host(), "https://" + host() + "/qinggan/16218431/", "1", "-2", "页码不能小于0"},
        {host(), "https://" + host() + "/qinggan/16218431/", "-2147483648", "1", "页码不能小于0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " [" + c.first + "] [" + c.last + "]");
        setenv("SONAVO_PLATFORM_HOST", c.platformHost.c_str(), 1);
        sim().clearRequests();
        const JobRun run =
            RunAlbum(text::FromUtf8(c.address), text::FromUtf8(c.first), text::FromUtf8(c.last));
        EXPECT_TRUE(run.outcome.refused);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(Utf8(run.messages[0].text), c.message);
        EXPECT_EQ(run.messages[0].owner, "");
        EXPECT_EQ(run.messages[0].buttons, kOk);
        EXPECT_EQ(run.log, "");
        EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
        EXPECT_THAT(sim().requests(), IsEmpty());
    }
    setenv("SONAVO_PLATFORM_HOST", host().c_str(), 1);
    EXPECT_THAT(StoredFiles(), IsEmpty());
}

// Two empty pages in a row end the album wherever the range starts, so an unknown album or a
// range typed far past the end costs two requests; an empty page before the first that lists
// tracks does not end it.
TEST_F(AlbumJobTest, TwoEmptyPagesInARowEndTheAlbum) {
    StartSim(R"({"albums":[
      {"category":"qinggan","albumId":"501","pages":[[{"trackId":"5011","title":"甲","size":1000}]]},
      {"category":"qinggan","albumId":"502","pages":[[],[{"trackId":"5021","title":"乙","size":1000}]]},
      {"category":"qinggan","albumId":"503","pages":[[],[],[{"trackId":"5031","title":"丙","size":1000}]]}]})");
    struct Case {
        std::string album, first, last;
        std::vector<std::string> pageNumbersSent;
        int stored;
        long long endPage; // the page logged as the album's end; 0: none
    };
    const std::vector<Case> cases = {
        {"999", "1", "3000", {"1", "2"}, 0, 2},       {"999", "1", "1000000", {"1", "2"}, 0, 2},
        {"999", "0", "2147483647", {"0", "1"}, 0, 1}, {"501", "0", "5", {"0", "1", "2"}, 1, 2},
        {"502", "1", "5", {"1", "2", "3"}, 1, 3},     {"502", "0", "5", {"0", "1"}, 0, 1},
        {"503", "1", "5", {"1", "2"}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.album + " " + c.first + " .. " + c.last);
        sim().clearRequests();
        const JobRun run = RunAlbum(PageUrl("qinggan/" + c.album + "/"), c.first, c.last);
        ASSERT_TRUE(run.ended);
        std::vector<std::string> expectedTargets;
        for (const std::string& number : c.pageNumbersSent)
            expectedTargets.push_back("/revision/album/v1/getTracksList?albumId=" + c.album +
                                      "&pageNum=" + number);
        EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"), ElementsAreArray(expectedTargets));
        EXPECT_EQ(run.outcome.stored, c.stored);
        EXPECT_EQ(run.outcome.failed + run.outcome.failedPages, 0);
        const std::string log = Utf8(run.log);
        if (c.endPage > 0) {
            EXPECT_TRUE(log.ends_with("第" + std::to_string(c.endPage) + "页没有曲目，专辑到此结束.\r\n" +
                                      (c.stored == 0 ? "没有找到可下载的音频。\r\n" : "")))
                << log;
        }
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
    }
}

// A track whose audio could not be fetched is logged as failed, writes nothing and leaves an
// existing file of its name alone; the job goes on with the next track and the next page.
TEST_F(AlbumJobTest, FailedTracksAreLoggedAndNeverReplaceAFile) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pageFaults":{"2":"not-json"},"pages":[
      [{"trackId":"501","title":"Ok","size":4000},
       {"trackId":"502","title":"Missing","size":4000,"fault":"404"},
       {"trackId":"503","title":"Cut","size":300000,"fault":"reset"},
       {"trackId":"504","title":"Paid","size":4000,"audio":"no-src"},
       {"trackId":"505","title":"Broken","size":4000,"fault":"500"},
       {"trackId":"506","title":"Empty","size":4000,"fault":"empty"},
       {"trackId":"507","title":"After","size":4000}],
      [{"trackId":"508","title":"Hidden","size":4000}],
      [{"trackId":"509","title":"Third","size":4000}]
    ]}]})");
    SetRetryPolicy(QuickRetries(0)); // each fault for good
    std::filesystem::create_directories(RunPath("qinggan"));
    const std::string goodBytes = "the file stored last week";
    for (const char* name : {"qinggan/2.Missing.m4a", "qinggan/3.Cut.m4a", "qinggan/6.Empty.m4a"}) {
        WriteFileBytes(RunPath(name), goodBytes);
    }

    const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "1", "3");

    auto started = [&](const std::string& name, const std::string& id) {
        return "qinggan" + name + Utf8(AudioUrl(id)) + "下载中...\r\n";
    };
    const std::string expectedLog =
        "下载地址：" + Utf8(PageUrl("qinggan/16218431/p1/")) + "\r\n" + started("1.Ok", "501") +
        " 下载完成.\r\n" + started("2.Missing", "502") + " 下载失败（HTTP 404）.\r\n" +
        started("3.Cut", "503") + " 下载失败（连接中断）.\r\n" +
        "qinggan4.Paid下载失败（没有音频地址）...\r\n" + started("5.Broken", "505") +
        " 下载失败（HTTP 500）.\r\n" + started("6.Empty", "506") + " 下载失败（回复有误）.\r\n" +
        started("7.After", "507") + " 下载完成.\r\n" + "下载地址：" + Utf8(PageUrl("qinggan/16218431/p2/")) +
        "\r\n" + "曲目列表读取失败.\r\n" + "下载地址：" + Utf8(PageUrl("qinggan/16218431/p3/")) + "\r\n" +
        started("1.Third", "509") + " 下载完成.\r\n";
    EXPECT_EQ(Utf8(run.log), expectedLog);

    // The cut file keeps its bytes beside it, for the next run to go on from.
    EXPECT_THAT(StoredFiles(),
                ElementsAre("qinggan/1.Ok.m4a", "qinggan/1.Third.m4a", "qinggan/16218431.m3u8",
                            "qinggan/2.Missing.m4a", "qinggan/3.Cut.m4a", "qinggan/3.Cut.m4a.part",
                            "qinggan/3.Cut.m4a.part.meta", "qinggan/6.Empty.m4a", "qinggan/7.After.m4a"));
    for (const char* name : {"qinggan/2.Missing.m4a", "qinggan/3.Cut.m4a", "qinggan/6.Empty.m4a"}) {
        EXPECT_EQ(ReadFileBytes(RunPath(name)), goodBytes) << name;
    }
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/7.After.m4a")), SimAudioBytes("507", 4000));
    EXPECT_EQ(run.outcome.stored, 3);
    EXPECT_EQ(run.outcome.failed, 5);
    EXPECT_EQ(run.outcome.failedPages, 1);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].text, "下载完毕"_gbk);
}

// A track's file, and the album's playlist, appear under their names only by a rename of a whole
// partial file in the same folder: the name itself is never created, opened or written, also
// when it replaces an older file, so no cut file ever stands there.
TEST_F(AlbumJobTest, FilesAppearUnderTheirNamesOnlyByRename) {
    StartSim(kTwoPageAlbum);
    std::filesystem::create_directories(RunPath("qinggan"));
    WriteFileBytes(RunPath("qinggan/1.AB-C.m4a"), "the file stored last week");

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        inotify_add_watch(watch, RunPath("qinggan").c_str(),
                          IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO),
        0);
    const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "1", "1");
    ASSERT_EQ(run.outcome.stored, 2);

    std::map<std::string, std::vector<std::uint32_t>> events; // by file name, in order
    alignas(inotify_event) char buffer[64 * 1024];
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = read(watch, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) events[event->name].push_back(event->mask & ~IN_ISDIR);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);

    const std::set<std::string> targets = {"1.AB-C.m4a", "2.第2集晚安.m4a", "16218431.m3u8"};
    for (const std::string& target : targets) {
        EXPECT_THAT(events[target], ElementsAre(IN_MOVED_TO)) << target;
    }
    int temporaries = 0;
    for (const auto& [name, masks] : events) {
        if (targets.contains(name)) continue;
        SCOPED_TRACE(name);
        // The partial file's validator, removed once the file is whole.
        if (name.ends_with(".part.meta")) {
            EXPECT_FALSE(std::filesystem::exists(RunPath("qinggan/" + name)));
            continue;
        }
        ++temporaries;
        // Beside its target, created and written, then moved away.
        EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                                [&](const std::string& target) { return name.starts_with(target + "."); }));
        ASSERT_FALSE(masks.empty());
        EXPECT_EQ(masks.front(), IN_CREATE);
        EXPECT_EQ(masks.back(), IN_MOVED_FROM);
        EXPECT_NE(std::find(masks.begin(), masks.end(), IN_CLOSE_WRITE), masks.end());
    }
    EXPECT_EQ(temporaries, 3);
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/1.AB-C.m4a")), SimAudioBytes("392140083", 262144));
    EXPECT_THAT(StoredFiles(),
                ElementsAre("qinggan/1.AB-C.m4a", "qinggan/16218431.m3u8", "qinggan/2.第2集晚安.m4a"));
}

// A file that cannot be written is a failed track too (here a folder stands under its name).
TEST_F(AlbumJobTest, UnwritableTargetFailsTheTrack) {
    StartSim(kTwoPageAlbum);
    std::filesystem::create_directories(RunPath("qinggan/1.SayQnow.m4a"));

    const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "2", "2");
    EXPECT_EQ(Utf8(run.log), "下载地址：" + Utf8(PageUrl("qinggan/16218431/p2/")) + "\r\n" +
                                 "qinggan1.SayQnow" + Utf8(AudioUrl("392140091")) + "下载中...\r\n" +
                                 " 下载失败（文件写入失败）.\r\n");
    EXPECT_EQ(run.outcome.failed, 1);
    EXPECT_EQ(run.outcome.stored, 0);
    EXPECT_TRUE(std::filesystem::is_directory(RunPath("qinggan/1.SayQnow.m4a")));
    // The bytes wait beside it for a run that finds the name free.
    EXPECT_THAT(StoredFiles(), ElementsAre("qinggan/1.SayQnow.m4a.part", "qinggan/1.SayQnow.m4a.part.meta"));
    EXPECT_EQ(ReadFileBytes(RunPath("qinggan/1.SayQnow.m4a.part")), SimAudioBytes("392140091", 5000));
}

// The folder comes from the category segment: cleaned, and never a name that leaves the run
// directory or stands for it.
TEST_F(AlbumJobTest, FolderFromTheCategoryStaysInsideTheRunDirectory) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"601","title":"T","size":2000}]]}]})");
    struct Case {
        std::string category, loggedFolder, storedAs;
    };
    const std::vector<Case> cases = {
        {"qing:gan", "qing gan", "qing gan/1.T.m4a"},
        {"a*b|c", "a b c", "a b c/1.T.m4a"},
        {"..", "", "Sonavo/1.T.m4a"},
        {".", "", "Sonavo/1.T.m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        const JobRun run = RunAlbum(PageUrl(c.category + "/16218431/"), "1", "1");
        EXPECT_EQ(Utf8(run.log), "下载地址：" + Utf8(PageUrl(c.category + "/16218431/p1/")) + "\r\n" +
                                     c.loggedFolder + "1.T" + Utf8(AudioUrl("601")) + "下载中...\r\n" +
                                     " 下载完成.\r\n");
        EXPECT_EQ(ReadFileBytes(RunPath(c.storedAs)), SimAudioBytes("601", 2000));
        std::filesystem::remove(RunPath(c.storedAs));
    }
    EXPECT_FALSE(std::filesystem::exists(RunDir().parent_path() / "1.T.m4a"));
    EXPECT_FALSE(std::filesystem::exists(RunDir() / "1.T.m4a"));
}

// A title longer than a file name may be is cut at a character boundary; the file keeps ".m4a".
TEST_F(AlbumJobTest, OverlongTitleIsShortenedAndStored) {
    std::string title;
    for (int i = 0; i < 120; ++i)
        title += "长";
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"701","title":")" +
             title + R"(","size":3000}]]}]})");
    const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "1", "1");
    EXPECT_EQ(run.outcome.stored, 1);
    const std::vector<std::string> files = StoredFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1], "qinggan/16218431.m3u8");
    const std::string name = std::filesystem::path(files[0]).filename().string();
    EXPECT_LE(name.size() + std::string(".part-XXXXXX").size(), 255u);
    EXPECT_TRUE(name.starts_with("1.长长长"));
    EXPECT_TRUE(name.ends_with("长.m4a"));
    EXPECT_EQ(ReadFileBytes(RunPath(files[0])), SimAudioBytes("701", 3000));
}

// Track numbers restart on every page: two tracks of one job with the same number and title
// must not land in one file. The later one gets " (2)", " (3)", ... (also in its log line);
// files of an earlier run are replaced as before, and a long title still fits.
TEST_F(AlbumJobTest, SameNumberAndTitleInOneJobKeepsEveryTrack) {
    std::string catalogue = R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"801","title":"序","size":1001}, {"trackId":"802","title":"LONG","size":1002}],
      [{"trackId":"803","title":"序","size":1003}, {"trackId":"804","title":"LONG","size":1004}],
      [{"trackId":"805","title":"序","size":1005}],
      [{"trackId":"806","title":"序","size":1006,"fault":"404"}, {"trackId":"807","title":"尾","size":1007}],
      [{"trackId":"808","title":"序","size":1008}]
    ]}]})";
    std::string longTitle; // longer than a file name may be
    for (int i = 0; i < 120; ++i)
        longTitle += "长";
    for (std::size_t at; (at = catalogue.find("LONG")) != std::string::npos;)
        catalogue.replace(at, 4, longTitle);
    StartSim(catalogue);
    std::filesystem::create_directories(RunPath("qinggan"));
    WriteFileBytes(RunPath("qinggan/1.序.m4a"), "stored by an earlier run");
    WriteFileBytes(RunPath("qinggan/1.序 (2).m4a"), "stored by an earlier run");

    const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "1", "5");

    // The name in each track's "下载中..." line, in the order of the log.
    std::vector<std::string> logged;
    const std::string log = Utf8(run.log);
    const std::string audioRoot = Utf8(AudioUrl("")).substr(0, Utf8(AudioUrl("")).find("/audio/"));
    for (std::size_t at = 0; (at = log.find("\r\nqinggan", at)) != std::string::npos;) {
        at += std::string("\r\nqinggan").size();
        logged.push_back(log.substr(at, log.find(audioRoot, at) - at));
    }
    ASSERT_EQ(logged.size(), 8u) << log;
    const std::string longName = logged[1];
    ASSERT_TRUE(longName.starts_with("2.长长")) << longName;
    const std::string shorterLongName = longName.substr(0, longName.size() - std::string("长").size());

    struct Track {
        std::string id;
        int size;
        std::string name; // logged and, unless failed, stored as name + ".m4a"
        bool failed;
    };
    const Track tracks[] = {
        {"801", 1001, "1.序", false},
        {"802", 1002, longName, false},
        {"803", 1003, "1.序 (2)", false},
        {"804", 1004, shorterLongName + " (2)", false},
        {"805", 1005, "1.序 (3)", false},
        {"806", 1006, "1.序 (4)", true}, // a track that was not stored takes no name
        {"807", 1007, "2.尾", false},
        {"808", 1008, "1.序 (4)", false},
    };
    for (std::size_t i = 0; i < std::size(tracks); ++i) {
        const Track& track = tracks[i];
        SCOPED_TRACE(track.id);
        EXPECT_EQ(logged[i], track.name);
        EXPECT_LE(track.name.size() + std::string(".m4a.part-XXXXXX").size(), 255u);
        if (!track.failed) {
            EXPECT_TRUE(ReadFileBytes(RunPath("qinggan/" + track.name + ".m4a")) ==
                        SimAudioBytes(track.id, track.size));
        }
    }
    EXPECT_EQ(StoredFiles().size(), 8u); // the seven stored and the album's playlist
    EXPECT_EQ(run.outcome.stored, 7);
    EXPECT_EQ(run.outcome.failed, 1);
}

// A link planted in the run directory never leads a write outside it, wherever the job writes:
// the partial file, its validator, the record, the final name, the playlist. Each points at a
// file outside; after the job that file is as it was and the track stands as a regular file
// with its bytes.
TEST_F(AlbumJobTest, LinksInTheRunDirectoryLeadNoWriteOutsideIt) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"611","title":"T","size":70000}]]}]})");
    SandboxDir outside;
    const std::filesystem::path victim = outside.path() / "victim";
    const std::string victimBytes = "bytes of a file outside the run directory\n";
    for (const char* link : {"qinggan/1.T.m4a.part", "qinggan/1.T.m4a.part.meta", "data/stored_tracks.txt",
                             "qinggan/1.T.m4a", "qinggan/16218431.m3u8"}) {
        SCOPED_TRACE(link);
        std::filesystem::remove_all(RunPath("qinggan"));
        std::filesystem::remove_all(RunPath("data"));
        std::filesystem::create_directories(RunPath(link).parent_path());
        WriteFileBytes(victim, victimBytes);
        std::filesystem::create_symlink(victim, RunPath(link));

        const JobRun run = RunAlbum(PageUrl("qinggan/16218431/"), "1", "1");
        EXPECT_EQ(run.outcome.stored, 1);
        EXPECT_EQ(ReadFileBytes(victim), victimBytes);
        EXPECT_THAT(StoredFiles(), ElementsAre("qinggan/1.T.m4a", "qinggan/16218431.m3u8"));
        for (const char* file : {"qinggan/1.T.m4a", "qinggan/16218431.m3u8"})
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(RunPath(file))))
                << file;
        EXPECT_TRUE(ReadFileBytes(RunPath("qinggan/1.T.m4a")) == SimAudioBytes("611", 70000));
        const std::filesystem::path record = RunPath("data/stored_tracks.txt");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
        EXPECT_THAT(ReadFileBytes(record), testing::HasSubstr("611\tqinggan/1.T.m4a\t70000\n"));
    }
    // Nothing new beside it either.
    const std::vector<std::filesystem::path> outsideFiles(std::filesystem::directory_iterator(outside.path()),
                                                          {});
    EXPECT_THAT(outsideFiles, ElementsAre(victim));
}

} // namespace
} // namespace sonavo::test
