// The MP3 step of both jobs as a user runs them: sonavo-cli with --mp3 / --no-keep-m4a against
// sonavo-sim, which serves real audio files and the signed encoder archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mp3/mp3_test_support.h"
#include "support/program_run.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs sonavo-cli with the arguments, its output dropped; the exit status, -1 when it did not
// end normally.
int RunCli(const std::vector<std::string>& args) { return RunProgramCaptured(SONAVO_CLI_PATH, args, {}).status; }

class Mp3JobTest : public EncoderServerTest {
  protected:
    Mp3JobTest() {
        MakeToneM4a(Work() / "tone1.m4a", 1.0);
        MakeToneM4a(Work() / "tone2.m4a", 1.5);
        BuildEncoderArchive(StaticDir(), Key());
        const std::string tone1 = (Work() / "tone1.m4a").string();
        const std::string tone2 = (Work() / "tone2.m4a").string();
        SimOptions options;
        options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
              [{"trackId":"7770001","title":"第1首","file":")" + tone1 + R"("},
               {"trackId":"7770002","title":"say \"hi\" about.mp3","file":")" + tone2 + R"("}],
              [{"trackId":"7770003","title":"第3首 out.mp3","file":")" + tone1 + R"("}]]}],
            "tracks":[{"trackId":"8880001","title":"单曲 \"引号\" about.mp3","nickname":"演示者","file":")" +
                                                 tone2 + R"("}]})";
        StartServer(options);
    }

    std::string Album() const { return "https://" + Sim().host() + "/yinyue/777/"; }
    std::string Track() const { return "https://" + Sim().host() + "/yinyue/777/8880001"; }

    int Run(std::vector<std::string> args) {
        args.push_back("--run-dir");
        args.push_back(RunDir().string());
        return RunCli(args);
    }

    // Stored audio files (not the encoder's), relative to the run directory.
    std::vector<std::string> AudioFiles() const {
        std::vector<std::string> files;
        for (const std::string& file : FilesBelow(RunDir()))
            if (file.rfind("data/", 0) != 0) files.push_back(file);
        return files;
    }

    std::vector<SimRequest> ToolRequests() const {
        std::vector<SimRequest> found;
        for (const SimRequest& request : Sim().requests())
            if (request.target.rfind("/tool/", 0) == 0) found.push_back(request);
        return found;
    }
};

// The stored names of the catalogue: per page, number + "." + title without spaces and quotes.
const std::vector<std::string> kAlbumStems = {"yinyue/1.第1首", "yinyue/2.sayhiabout.mp3", "yinyue/1.第3首out.mp3"};
const std::string kTrackStem = "演示者/单曲引号about.mp3";

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> WithExtensions(const std::vector<std::string>& stems, bool m4a, bool mp3) {
    std::vector<std::string> names;
    for (const std::string& stem : stems) {
        if (m4a) names.push_back(stem + ".m4a");
        if (mp3) names.push_back(stem + ".mp3");
    }
    return Sorted(names);
}

TEST_F(Mp3JobTest, AlbumFollowsTheMp3Options) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool m4a, mp3;
    };
    const Case cases[] = {
        {"MP3 ticked", {"--mp3"}, true, true},
        {"MP3 ticked, .m4a not kept", {"--mp3", "--no-keep-m4a"}, false, true},
        {"MP3 unticked", {}, true, false},
        {"MP3 unticked, .m4a not kept", {"--no-keep-m4a"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "yinyue");
        fs::remove_all(RunDir() / "data");
        Sim().clearRequests();
        std::vector<std::string> args = {"album", Album(), "1", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Run(args), 0);
        EXPECT_EQ(AudioFiles(), WithExtensions(kAlbumStems, c.m4a, c.mp3));
        if (c.mp3) {
            for (const std::string& stem : kAlbumStems)
                EXPECT_EQ(ProbeFormatName(RunDir() / (stem + ".mp3")), "mp3") << stem;
            EXPECT_TRUE(IsExecutable(Encoder())) << "installed by the first conversion";
        } else {
            EXPECT_THAT(ToolRequests(), IsEmpty()) << "no encoder download without MP3";
            EXPECT_FALSE(fs::exists(RunDir() / "data" / "bin"));
        }
    }
}

TEST_F(Mp3JobTest, TrackWithQuotesAndMp3InItsTitle) {
    ASSERT_EQ(Run({"track", Track(), "--mp3", "--no-keep-m4a"}), 0);
    EXPECT_THAT(AudioFiles(), ElementsAre(kTrackStem + ".mp3"));
    EXPECT_EQ(ProbeFormatName(RunDir() / (kTrackStem + ".mp3")), "mp3");

    // Encoder in place now: the next run converts without asking the tool server again.
    Sim().clearRequests();
    ASSERT_EQ(Run({"track", Track(), "--mp3"}), 0);
    EXPECT_EQ(AudioFiles(), WithExtensions({kTrackStem}, true, true));
    EXPECT_EQ(ProbeFormatName(RunDir() / (kTrackStem + ".mp3")), "mp3");
    EXPECT_THAT(ToolRequests(), IsEmpty());
}

} // namespace
} // namespace sonavo::test
