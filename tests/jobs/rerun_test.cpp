// Jobs that meet the files of earlier ones: a name the record gives to another track is never
// taken, a skip line names the file that is there, and a track counts as stored only when every
// file this job asks for is there (its MP3 is made from the stored audio when only that is
// missing, with the system's real encoder).
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "jobs/stored_tracks.h"
#include "support/encoder_archive.h"

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

class RerunTest : public SimJobTest {
  protected:
    // The names (without ".m4a") that the album job's skip lines give in the folder.
    static std::vector<std::string> SkippedNames(const JobRun& run, const std::string& folder) {
        std::vector<std::string> names;
        const std::string log = Utf8(run.log);
        const std::string skipped = " 已下载，跳过.\r\n";
        for (std::size_t end = 0; (end = log.find(skipped, end)) != std::string::npos;
             end += skipped.size()) {
            const std::size_t start = log.rfind("\r\n", end);
            const std::string line = log.substr(start == std::string::npos ? 0 : start + 2, end - start - 2);
            names.push_back(line.starts_with(folder) ? line.substr(folder.size()) : line);
        }
        return names;
    }

    // The file the record gives the track, as UTF-8 relative to the run directory; empty when none.
    std::string RecordedFile(const std::string& trackId) const {
        const std::string run = text::FromUtf8(RunDir().string());
        const std::optional<std::string> file = jobs::StoredTracks::Load(run).StoredFile(trackId);
        return file ? Utf8(file->substr(run.size() + 1)) : std::string();
    }
};

// Two different tracks with the same number, title and size on two pages, run so that the
// later track of the album comes first; and one track listed on both pages of an album.
TEST_F(RerunTest, AFileTheRecordGivesAnotherTrackIsNeverTaken) {
    StartSim(R"({"albums":[
      {"category":"qinggan","albumId":"101","pages":[
        [{"trackId":"1011","title":"A","size":4000}], [{"trackId":"1012","title":"A","size":4000}]]},
      {"category":"yinyue","albumId":"102","pages":[
        [{"trackId":"1021","title":"A","size":4000,"fault":"404","faultTimes":1}],
        [{"trackId":"1022","title":"A","size":4000}]]},
      {"category":"keji","albumId":"103","pages":[
        [{"trackId":"1031","title":"A","size":4000}], [{"trackId":"1031","title":"A","size":4000}]]}]})");
    SetRetryPolicy(QuickRetries(0));
    struct Case {
        const char* name;
        std::string folder, album;
        std::vector<std::pair<std::string, std::string>> ranges; // the runs, in order
        std::vector<std::string> trackIds;
    };
    const Case cases[] = {
        {"later page first", "qinggan", "101", {{"2", "2"}, {"1", "2"}, {"1", "2"}}, {"1011", "1012"}},
        {"first page failing once", "yinyue", "102", {{"1", "2"}, {"1", "2"}, {"1", "2"}}, {"1021", "1022"}},
        {"one track on both pages", "keji", "103", {{"1", "2"}, {"1", "2"}}, {"1031"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [first, last] : c.ranges) {
            SCOPED_TRACE(first + ".." + last);
            const JobRun run = RunAlbum(PageUrl(c.folder + "/" + c.album), first, last);
            for (const std::string& name : SkippedNames(run, c.folder))
                EXPECT_TRUE(std::filesystem::is_regular_file(RunPath(c.folder + "/" + name + ".m4a")))
                    << name << " in\n"
                    << Utf8(run.log);
        }
        // Each track's bytes in the file the record gives it, one file per track.
        std::set<std::string> files;
        for (const std::string& id : c.trackIds) {
            const std::string file = RecordedFile(id);
            ASSERT_FALSE(file.empty()) << id;
            EXPECT_TRUE(ReadFileBytes(RunPath(file)) == SimAudioBytes(id, 4000)) << id << " in " << file;
            files.insert(file);
        }
        EXPECT_EQ(files.size(), c.trackIds.size());
    }
}

// The single-track job keeps apart two tracks of one author with the same title, and its skip
// line names the file stored.
TEST_F(RerunTest, TwoSingleTracksOfOneTitleKeepTheirOwnFiles) {
    StartSim(R"({"tracks":[{"trackId":"2001","title":"T","nickname":"N","size":3000},
                           {"trackId":"2002","title":"T","nickname":"N","size":3000}]})");
    auto page = [&](const std::string& id) { return "https://" + host() + "/keji/8125936/" + id; };
    ASSERT_EQ(RunTrack(page("2001")).outcome.stored, 1);
    const JobRun second = RunTrack(page("2002"));
    EXPECT_THAT(Utf8(second.log), HasSubstr("|N.T (2).m4a" + Utf8(AudioUrl("2002")) + "|下载中...\r\n"));
    EXPECT_THAT(StoredFiles(), testing::ElementsAre("N/T (2).m4a", "N/T.m4a"));
    EXPECT_TRUE(ReadFileBytes(RunPath("N/T.m4a")) == SimAudioBytes("2001", 3000));
    EXPECT_TRUE(ReadFileBytes(RunPath("N/T (2).m4a")) == SimAudioBytes("2002", 3000));

    sim().clearRequests();
    EXPECT_THAT(Utf8(RunTrack(page("2002")).log), testing::EndsWith("|N.T (2).m4a|已下载，跳过\r\n"));
    EXPECT_THAT(Utf8(RunTrack(page("2001")).log), testing::EndsWith("|N.T.m4a|已下载，跳过\r\n"));
    EXPECT_THAT(RequestTargets("/audio/"), IsEmpty());
}

// Real audio served by the simulator and the system's encoder in place, so the MP3 step runs.
class StoredMp3Test : public RerunTest {
  protected:
    void SetUp() override {
        MakeToneM4a(tones_.path() / "tone1.m4a", 1.0);
        MakeToneM4a(tones_.path() / "tone2.m4a", 1.5);
        const std::string tone1 = (tones_.path() / "tone1.m4a").string();
        const std::string tone2 = (tones_.path() / "tone2.m4a").string();
        StartSim(R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
              [{"trackId":"7771","title":"第1首","file":")" +
                 tone1 + R"("}, {"trackId":"7772","title":"第2首","file":")" + tone2 + R"("}]]}],
            "tracks":[{"trackId":"8881","title":"单曲","nickname":"演示者","file":")" +
                 tone2 + R"("}]})");
        InstallEncoder("#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n");
    }

    void InstallEncoder(const std::string& script) {
        std::filesystem::create_directories(RunPath("data/bin"));
        WriteFileBytes(RunPath("data/bin/ffmpeg"), script);
        std::filesystem::permissions(RunPath("data/bin/ffmpeg"), std::filesystem::perms::owner_all);
    }

    struct Mp3Options {
        bool mp3 = false;
        bool keepM4a = true;
    };
    JobRun Run(bool album, Mp3Options options) {
        JobWindow window;
        window.toolkit().WriteChecked(MainControl(names::kMp3Box), options.mp3);
        window.toolkit().WriteChecked(MainControl(names::kKeepM4aBox), options.keepM4a);
        JobRun run = album ? window.RunAlbum(PageUrl("yinyue/777"), "1", "1")
                           : window.RunTrack(PageUrl("yinyue/777/8881"));
        EXPECT_TRUE(run.ended);
        return run;
    }

    SandboxDir tones_;
};

// A track counts as stored only when every file the job asks for is there: a stored .m4a whose
// MP3 is asked for now is converted without fetching it again; a track whose .m4a went is
// fetched again when the .m4a is asked for. The run after that finds everything there.
TEST_F(StoredMp3Test, ATrackIsSkippedOnlyWhenEveryFileAskedForIsThere) {
    const Mp3Options plain, mp3{true, true}, onlyMp3{true, false};
    struct Case {
        const char* name;
        bool album;
        Mp3Options before, now;
        bool fetched;          // the audio is fetched again now; otherwise converted or skipped
        bool converted;        // now only its MP3 is made
        bool m4aLeft, mp3Left; // the files there after both runs
    };
    const Case cases[] = {
        {"MP3 asked after a plain run", true, plain, mp3, false, true, true, true},
        {"only MP3 asked after a plain run", true, plain, onlyMp3, false, true, false, true},
        {"plain run after only MP3", true, onlyMp3, plain, true, false, true, true},
        {"MP3 and .m4a asked after only MP3", true, onlyMp3, mp3, true, false, true, true},
        {"only MP3 asked after both", true, mp3, onlyMp3, false, false, true, true},
        {"single track: MP3 asked after a plain run", false, plain, mp3, false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(RunPath("yinyue"));
        std::filesystem::remove_all(RunPath("演示者"));
        std::filesystem::remove(RunPath("data/stored_tracks.txt"));
        const std::vector<std::string> stems =
            c.album ? std::vector<std::string>{"yinyue/1.第1首", "yinyue/2.第2首"}
                    : std::vector<std::string>{"演示者/单曲"};
        std::vector<std::string> expectedFiles;
        for (const std::string& stem : stems) {
            if (c.m4aLeft) expectedFiles.push_back(stem + ".m4a");
            if (c.mp3Left) expectedFiles.push_back(stem + ".mp3");
        }
        if (c.album) expectedFiles.push_back("yinyue/777.m3u8");
        std::sort(expectedFiles.begin(), expectedFiles.end());

        ASSERT_EQ(Run(c.album, c.before).outcome.stored, static_cast<int>(stems.size()));
        sim().clearRequests();
        const JobRun now = Run(c.album, c.now);
        EXPECT_EQ(RequestTargets("/audio/").size(), c.fetched ? stems.size() : 0u);
        EXPECT_EQ(now.outcome.failed + now.outcome.Mp3NotMade(), 0);
        EXPECT_EQ(StoredFiles(), expectedFiles);
        for (const std::string& file : expectedFiles) {
            if (file.ends_with(".mp3")) {
                EXPECT_EQ(ProbeFormatName(RunPath(file)), "mp3") << file;
            }
        }
        if (c.converted) {
            std::string expectedLog;
            if (c.album) {
                expectedLog = "下载地址：" + Utf8(PageUrl("yinyue/777/p1/")) + "\r\n" +
                              "yinyue1.第1首 已下载，转换MP3.\r\nyinyue2.第2首 已下载，转换MP3.\r\n";
            } else {
                expectedLog = "下载地址：" + Utf8(PageUrl("yinyue/777/8881/")) + "单曲\r\n" +
                              "|演示者.单曲.m4a|已下载，转换MP3\r\n";
            }
            EXPECT_EQ(Utf8(now.log), expectedLog);
        }

        // The same run again: every track is there as asked.
        sim().clearRequests();
        const JobRun again = Run(c.album, c.now);
        EXPECT_THAT(RequestTargets("/audio/"), IsEmpty());
        EXPECT_EQ(again.outcome.skipped, static_cast<int>(stems.size()));
        EXPECT_THAT(Utf8(again.log), Not(HasSubstr("MP3")));
        EXPECT_EQ(StoredFiles(), expectedFiles);
    }
}

// A track is recorded as soon as its audio is stored: a stop during its MP3 step keeps the
// download, and the next run does not fetch it again.
TEST_F(StoredMp3Test, AStopDuringTheMp3StepKeepsTheTrackRecorded) {
    // An encoder that says it started, then waits to be ended (or released, at most 30 s).
    const std::filesystem::path started = tones_.path() / "started";
    const std::filesystem::path release = tones_.path() / "release";
    InstallEncoder("#!/bin/sh\ntouch '" + started.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                   "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n");

    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    tk.WriteChecked(MainControl(names::kMp3Box), true);
    tk.WriteText(MainControl(names::kTrackBox), PageUrl("yinyue/777/8881"));
    std::atomic<bool> ended = false;
    jobs::JobOutcome outcome;
    std::jthread job([&](std::stop_token stop) {
        outcome = jobs::SingleTrackDownloadJob(tk, stop);
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(started); }, 30s));
    EXPECT_TRUE(waitFor([&] { return RecordedFile("8881") == "演示者/单曲.m4a"; }, 10s))
        << "not recorded while its MP3 is being made";

    job.request_stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s)) << "the stop did not end the conversion";
    WriteFileBytes(release, "");
    job.join();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_THAT(Utf8(tk.ReadText(MainControl(names::kLogBox))),
                testing::EndsWith("|下载中...\r\n 下载完成\r\n下载已停止.\r\n"));
    EXPECT_EQ(RecordedFile("8881"), "演示者/单曲.m4a");

    sim().clearRequests();
    EXPECT_EQ(Run(false, {}).outcome.skipped, 1);
    EXPECT_THAT(RequestTargets("/audio/"), IsEmpty());
}

} // namespace
} // namespace sonavo::test
