// The playlist an album job leaves in its folder, "<album id>.m3u8": the tracks it stored or
// skipped as stored, in album order across pages, each named as it stands in the folder. Read
// back here as a player reads it, without a player.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "jobs/album_playlist.h"
#include "support/encoder_archive.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

struct Listed {
    std::string title; // of its #EXTINF line
    std::string file;  // as written, relative to the playlist
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
    return out << "{" << listed.title << ", " << listed.file << "}";
}

// The playlist's tracks in order. Fails the test where the file is no extended M3U of one
// "#EXTINF:-1,<title>" line and one name per track, or a listed name is no file beside it.
std::vector<Listed> ReadPlaylist(const fs::path& playlist) {
    std::vector<Listed> listed;
    if (!fs::is_regular_file(fs::symlink_status(playlist))) {
        ADD_FAILURE() << "no playlist " << playlist;
        return listed;
    }
    const std::string bytes = ReadFileBytes(playlist);
    EXPECT_TRUE(bytes.ends_with("\n"));
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        lines.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty() || lines[0] != "#EXTM3U") {
        ADD_FAILURE() << "no #EXTM3U line first in\n" << bytes;
        return listed;
    }
    const std::string extinf = "#EXTINF:-1,";
    for (std::size_t i = 1; i < lines.size(); i += 2) {
        if (!lines[i].starts_with(extinf) || i + 1 == lines.size() || lines[i + 1].empty() ||
            lines[i + 1].starts_with("#")) {
            ADD_FAILURE() << "line " << i + 1 << " is no #EXTINF line and name in\n" << bytes;
            return listed;
        }
        listed.push_back({lines[i].substr(extinf.size()), lines[i + 1]});
        EXPECT_TRUE(fs::is_regular_file(playlist.parent_path() / lines[i + 1])) << lines[i + 1];
    }
    return listed;
}

class AlbumPlaylistTest : public SimJobTest {
  protected:
    // A window fetching three tracks at once, each fault for good.
    JobRun RunParallel(const std::string& album, const std::string& first, const std::string& last) {
        JobWindow window;
        window.SetRetryPolicy(QuickRetries(0));
        window.toolkit().WriteText(MainControl(names::kParallelTracksBox), "3");
        JobRun run = window.RunAlbum(PageUrl(album), first, last);
        EXPECT_TRUE(run.ended);
        return run;
    }
};

// Three pages, run after a job that stored the middle one: tracks stored and skipped stand in
// album order (the large first track ends last), a failed one is left out, a title keeps its
// blanks and comma and loses its line break. Another album of the category has a playlist of
// its own; an album that stores nothing gets none.
TEST_F(AlbumPlaylistTest, ListsStoredAndSkippedTracksInAlbumOrder) {
    StartSim(R"({"albums":[
      {"category":"qinggan","albumId":"16218431","pages":[
        [{"trackId":"101","title":"第1回 开场","size":600000},
         {"trackId":"102","title":"第2回, 续","size":1000},
         {"trackId":"103","title":"坏","size":1000,"fault":"404"}],
        [{"trackId":"104","title":"第21回","size":2000}, {"trackId":"105","title":"第22回","size":2000}],
        [{"trackId":"106","title":"第1回 开场","size":3000}, {"trackId":"107","title":"换\n行\r\n","size":3000}]]},
      {"category":"qinggan","albumId":"16218432","pages":[[{"trackId":"201","title":"别的专辑","size":1000}]]},
      {"category":"qinggan","albumId":"16218433","pages":[
        [{"trackId":"301","title":"全坏","size":1000,"fault":"404"}]]}]})");
    const fs::path playlist = RunPath("qinggan/16218431.m3u8");

    ASSERT_EQ(RunParallel("qinggan/16218431", "2", "2").outcome.stored, 2);
    EXPECT_THAT(ReadPlaylist(playlist),
                ElementsAre(Listed{"第21回", "1.第21回.m4a"}, Listed{"第22回", "2.第22回.m4a"}));

    const JobRun run = RunParallel("qinggan/16218431", "1", "3");
    EXPECT_EQ(run.outcome.stored, 4);
    EXPECT_EQ(run.outcome.skipped, 2);
    EXPECT_EQ(run.outcome.failed, 1);
    struct Expected {
        Listed listed;
        std::string trackId;
        int size;
    };
    const Expected expected[] = {
        {{"第1回 开场", "1.第1回开场.m4a"}, "101", 600000},
        {{"第2回, 续", "2.第2回,续.m4a"}, "102", 1000},
        {{"第21回", "1.第21回.m4a"}, "104", 2000},
        {{"第22回", "2.第22回.m4a"}, "105", 2000},
        {{"第1回 开场", "1.第1回开场 (2).m4a"}, "106", 3000},
        {{"换 行", "2.换行.m4a"}, "107", 3000},
    };
    const std::vector<Listed> listed = ReadPlaylist(playlist);
    ASSERT_EQ(listed.size(), std::size(expected)) << ReadFileBytes(playlist);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(expected[i].trackId);
        EXPECT_EQ(listed[i], expected[i].listed);
        EXPECT_TRUE(ReadFileBytes(playlist.parent_path() / listed[i].file) ==
                    SimAudioBytes(expected[i].trackId, expected[i].size));
    }

    const std::string before = ReadFileBytes(playlist);
    EXPECT_EQ(RunParallel("qinggan/16218432", "1", "1").outcome.stored, 1);
    EXPECT_THAT(ReadPlaylist(RunPath("qinggan/16218432.m3u8")),
                ElementsAre(Listed{"别的专辑", "1.别的专辑.m4a"}));
    EXPECT_EQ(RunParallel("qinggan/16218433", "1", "1").outcome.failed, 1);
    EXPECT_EQ(ReadFileBytes(playlist), before);
    // As a folder listing gives them: pages and albums mixed.
    EXPECT_THAT(StoredFiles(),
                ElementsAre("qinggan/1.别的专辑.m4a", "qinggan/1.第1回开场 (2).m4a",
                            "qinggan/1.第1回开场.m4a", "qinggan/1.第21回.m4a", "qinggan/16218431.m3u8",
                            "qinggan/16218432.m3u8", "qinggan/2.换行.m4a", "qinggan/2.第22回.m4a",
                            "qinggan/2.第2回,续.m4a"));
}

// A stopped job leaves the playlist of what it stored so far: not the track in flight.
TEST_F(AlbumPlaylistTest, AStoppedJobListsWhatItStoredSoFar) {
    StartSim(R"({"albums":[{"category":"qinggan","albumId":"16218431","pages":[
      [{"trackId":"401","title":"先","size":1000}, {"trackId":"402","title":"慢","size":400000,"fault":"stall"}],
      [{"trackId":"403","title":"后","size":1000}]]}]})",
             120);
    JobWindow window;
    ConsoleToolkit& tk = window.toolkit();
    tk.WriteText(MainControl(names::kParallelTracksBox), "3");
    tk.WriteText(MainControl(names::kAlbumBox), PageUrl("qinggan/16218431"));
    tk.WriteText(MainControl(names::kFirstPageBox), "1");
    tk.WriteText(MainControl(names::kLastPageBox), "2");
    jobs::JobOutcome outcome;
    std::atomic<bool> ended = false;
    std::jthread job([&](std::stop_token stop) {
        outcome = jobs::AlbumDownloadJob(tk, stop);
        ended = true;
    });
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code noSize;
            return fs::exists(RunPath("qinggan/1.先.m4a")) && fs::exists(RunPath("qinggan/1.后.m4a")) &&
                   fs::file_size(RunPath("qinggan/2.慢.m4a.part"), noSize) > 0 && !noSize;
        },
        30s));
    EXPECT_FALSE(fs::exists(RunPath("qinggan/16218431.m3u8")));
    job.request_stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 5s)) << "the stop did not end the job";
    job.join();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.stored, 2);
    EXPECT_THAT(ReadPlaylist(RunPath("qinggan/16218431.m3u8")),
                ElementsAre(Listed{"先", "1.先.m4a"}, Listed{"后", "1.后.m4a"}));
}

// Each listed file by a name that leads to it from the playlist's folder, on a line of its own:
// an earlier job's file in another folder through "..", a name that would read as a comment
// through "./", the file of the pair that is there; a file that is gone is left out. The
// album id gives the name, cleaned like a file name.
TEST(AlbumPlaylist, NamesEveryFileAsItIsReachedFromTheFolder) {
    SandboxDir run;
    const std::string root = text::FromUtf8(run.str());
    for (const char* file : {"qinggan/1.a.m4a", "作者/T.m4a", "qinggan/#1.m4a", "qinggan/2.b.mp3"}) {
        fs::create_directories((run.path() / file).parent_path());
        WriteFileBytes(run.path() / file, "audio");
    }
    struct Case {
        const char* file; // below the run directory; the listed name, empty when left out
        const char* listed;
    };
    const Case cases[] = {
        {"qinggan/1.a.m4a", "1.a.m4a"}, {"作者/T.m4a", "../作者/T.m4a"}, {"qinggan/#1.m4a", "./#1.m4a"},
        {"qinggan/2.b.m4a", "2.b.mp3"}, {"qinggan/3.gone.m4a", ""},
    };
    jobs::AlbumPlaylist playlist;
    std::string expected = "#EXTM3U\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Added out of order: the positions give the order.
        const std::size_t at = std::size(cases) - 1 - i;
        playlist.Add(at, text::FromUtf8("标题 " + std::to_string(at)),
                     root + "/" + text::FromUtf8(cases[at].file));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (*cases[i].listed)
            expected += "#EXTINF:-1,标题 " + std::to_string(i) + "\n" + cases[i].listed + "\n";
    EXPECT_EQ(playlist.Text(root + "/qinggan", jobs::WantedFiles{}), expected);

    ASSERT_TRUE(playlist.Write(root + "/qinggan", jobs::PlaylistFileName("16218431"), jobs::WantedFiles{}));
    EXPECT_EQ(ReadFileBytes(run.path() / "qinggan/16218431.m3u8"), expected);
    EXPECT_EQ(jobs::PlaylistFileName("a:b*c"), "abc.m3u8");
    EXPECT_EQ(jobs::PlaylistFileName(".."), "");
    EXPECT_EQ(jobs::PlaylistFileName(""), "");
}

// Real audio and the system's encoder, so the MP3 step runs: the .mp3 is named where only the
// MP3 is kept, the .m4a otherwise, and always the file that is there.
class PlaylistMp3Test : public AlbumPlaylistTest {
  protected:
    void SetUp() override {
        MakeToneM4a(tones_.path() / "tone.m4a", 1.0);
        const std::string tone = (tones_.path() / "tone.m4a").string();
        StartSim(R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
              [{"trackId":"7771","title":"第1首","file":")" +
                 tone + R"("}], [{"trackId":"7772","title":"第2首","file":")" + tone + R"("}]]}]})");
    }

    void InstallEncoder(const std::string& script) {
        fs::create_directories(RunPath("data/bin"));
        WriteFileBytes(RunPath("data/bin/ffmpeg"), script);
        fs::permissions(RunPath("data/bin/ffmpeg"), fs::perms::owner_all);
    }

    struct Mp3Options {
        bool mp3 = false;
        bool keepM4a = true;
    };
    JobRun Run(Mp3Options options) {
        JobWindow window;
        window.toolkit().WriteChecked(MainControl(names::kMp3Box), options.mp3);
        window.toolkit().WriteChecked(MainControl(names::kKeepM4aBox), options.keepM4a);
        JobRun run = window.RunAlbum(PageUrl("yinyue/777"), "1", "2");
        EXPECT_TRUE(run.ended);
        return run;
    }

    SandboxDir tones_;
};

TEST_F(PlaylistMp3Test, NamesTheMp3WhereOnlyTheMp3IsKept) {
    const Mp3Options plain, mp3{true, true}, onlyMp3{true, false};
    const std::string working = "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\"\n";
    struct Case {
        const char* name;
        std::optional<Mp3Options> before; // a run that stored the tracks first
        Mp3Options now;
        std::string encoder;
        const char* listedExtension;
    };
    const Case cases[] = {
        {"MP3 and .m4a kept", std::nullopt, mp3, working, ".m4a"},
        {"only MP3 kept", std::nullopt, onlyMp3, working, ".mp3"},
        {"only MP3, made from the stored .m4a", plain, onlyMp3, working, ".mp3"},
        {"only MP3, both there from before", mp3, onlyMp3, working, ".mp3"},
        {"only MP3 asked, the encoder failing", std::nullopt, onlyMp3, "#!/bin/sh\nexit 1\n", ".m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunPath("yinyue"));
        fs::remove(RunPath("data/stored_tracks.txt"));
        InstallEncoder(working);
        if (c.before) {
            ASSERT_EQ(Run(*c.before).outcome.stored, 2);
        }
        InstallEncoder(c.encoder);
        const JobRun run = Run(c.now);
        EXPECT_EQ(run.outcome.failed, 0);
        // The outcome under "下载完毕" counts the MP3 copies that could not be made.
        if (c.encoder != working) {
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_EQ(Utf8(run.messages[0].detail), "已完成 2/2：成功 2，失败 0，跳过 0，没有生成MP3 2");
        }
        const std::string extension = c.listedExtension;
        EXPECT_THAT(
            ReadPlaylist(RunPath("yinyue/777.m3u8")),
            ElementsAre(Listed{"第1首", "1.第1首" + extension}, Listed{"第2首", "1.第2首" + extension}));
    }
}

} // namespace
} // namespace sonavo::test
