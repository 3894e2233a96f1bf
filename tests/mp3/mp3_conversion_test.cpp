// Converting stored .m4a files with the real ffmpeg, installed beforehand or on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mp3/encoder_installer.h"
#include "mp3/mp3_conversion.h"
#include "mp3/mp3_test_support.h"
#include "net/raw_http_listener.h"
#include "os/environment.h"
#include "text/encoding.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Gbk(const fs::path& path) {
    return text::FromUtf8(path.string());
}

TEST(Mp3PathForTest, OnlyTheExtensionChanges) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"/d/app/Sonavo/1.abc.m4a", "/d/app/Sonavo/1.abc.mp3"},
        {"/run/m4a/1.m4a歌.m4a", "/run/m4a/1.m4a歌.mp3"},
        {"/run/a.m4a/1.title.m4a", "/run/a.m4a/1.title.mp3"},
        {"/run/Sonavo/say\"hi\" about.mp3.m4a", "/run/Sonavo/say\"hi\" about.mp3.mp3"},
        {"/run/Sonavo/1.LOUD.M4A", "/run/Sonavo/1.LOUD.mp3"},
        {"/run/Sonavo/.m4a", "/run/Sonavo/.mp3"}, // a track without a title
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::ToUtf8(mp3::Mp3PathFor(text::FromUtf8(c.input))), c.output) << c.input;
}

class Mp3ConversionTest : public EncoderServerTest {
  protected:
    // The system's encoder in place, as after an installation.
    void PlaceEncoder() {
        fs::create_directories(Bin());
        fs::copy_file(kSystemFfmpeg, Encoder(), fs::copy_options::overwrite_existing);
        fs::permissions(Encoder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // A real .m4a at the run directory's relative path.
    fs::path StoredTrack(const std::string& relative) {
        const fs::path path = RunDir() / relative;
        fs::create_directories(path.parent_path());
        MakeToneM4a(path);
        return path;
    }
};

TEST_F(Mp3ConversionTest, WritesAnMp3BesideTheStoredFile) {
    struct Case {
        const char* relative;
        const char* mp3;
    };
    const Case cases[] = {
        {"Sonavo/1.abc.m4a", "Sonavo/1.abc.mp3"},
        {"m4a合集/2.m4a版.m4a", "m4a合集/2.m4a版.mp3"},
        {"a\"b/say \"hi\" about.mp3 out.mp3.m4a", "a\"b/say \"hi\" about.mp3 out.mp3.mp3"},
        {"-i/-y.m4a", "-i/-y.mp3"},
    };
    PlaceEncoder();
    CaptionRecorder tk;
    tk.SetMp3(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const fs::path m4a = StoredTrack(c.relative);
        const std::string before = ReadFileBytes(m4a);
        EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(m4a)), mp3::Mp3Result::Made);
        // Returned only once the encoder had ended: the .mp3 is whole now.
        EXPECT_EQ(ProbeFormatName(RunDir() / c.mp3), "mp3");
        EXPECT_EQ(ReadFileBytes(m4a), before) << "the .m4a stays as it was";
        EXPECT_THAT(FilesBelow(m4a.parent_path()),
                    ElementsAre(m4a.filename().string(), fs::path(c.mp3).filename().string()))
            << "nothing else beside it";
    }
    EXPECT_THAT(tk.Captions(), IsEmpty()) << "the encoder was there: no installation";
}

TEST_F(Mp3ConversionTest, RunDirectoryWithQuotesAndPlaceholders) {
    // The encoder's own location holds the placeholder texts and a double quote.
    const fs::path run = RunDir() / "run in.m4a \"out.mp3\" ffmpeg";
    fs::create_directories(run / "data" / "bin");
    fs::copy_file(kSystemFfmpeg, run / "data" / "bin" / "ffmpeg");
    os::SetRunDirectory(Gbk(run));
    const fs::path m4a = run / "Sonavo" / "1.x.m4a";
    fs::create_directories(m4a.parent_path());
    MakeToneM4a(m4a);
    CaptionRecorder tk;
    tk.SetMp3(true);
    mp3::ConvertToMp3(tk, Gbk(m4a));
    EXPECT_EQ(ProbeFormatName(run / "Sonavo" / "1.x.mp3"), "mp3");
}

TEST_F(Mp3ConversionTest, KeepM4aBoxDecidesWhetherTheM4aStays) {
    PlaceEncoder();
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "removed");
        CaptionRecorder tk;
        tk.SetMp3(true);
        tk.SetKeepM4a(keep);
        const fs::path m4a = StoredTrack(keep ? "keep/1.a.m4a" : "drop/1.a.m4a");
        mp3::ConvertToMp3(tk, Gbk(m4a));
        EXPECT_EQ(ProbeFormatName(m4a.parent_path() / "1.a.mp3"), "mp3");
        EXPECT_EQ(fs::exists(m4a), keep);
        EXPECT_EQ(FilesBelow(m4a.parent_path()).size(), keep ? 2u : 1u);
    }
}

TEST_F(Mp3ConversionTest, FailedConversionKeepsEveryFile) {
    PlaceEncoder();
    CaptionRecorder tk;
    tk.SetMp3(true);
    tk.SetKeepM4a(false);
    const fs::path m4a = RunDir() / "Sonavo" / "1.broken.m4a";
    const fs::path mp3 = RunDir() / "Sonavo" / "1.broken.mp3";
    fs::create_directories(m4a.parent_path());
    WriteFileBytes(m4a, "not audio at all");
    WriteFileBytes(mp3, "an earlier mp3");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(m4a)), mp3::Mp3Result::EncoderFailed);
    EXPECT_EQ(ReadFileBytes(m4a), "not audio at all") << "no .m4a removed without a new .mp3";
    EXPECT_EQ(ReadFileBytes(mp3), "an earlier mp3") << "a failed run never replaces an .mp3";
    EXPECT_THAT(FilesBelow(m4a.parent_path()), ElementsAre("1.broken.m4a", "1.broken.mp3"));
}

TEST_F(Mp3ConversionTest, UntickedBoxMakesNoMp3AndInstallsNothing) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    CaptionRecorder tk;
    tk.SetMp3(false);
    const fs::path m4a = StoredTrack("Sonavo/1.a.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(m4a)), mp3::Mp3Result::NotAsked);
    EXPECT_THAT(FilesBelow(RunDir()), ElementsAre("Sonavo/1.a.m4a"));
    EXPECT_THAT(Sim().requests(), IsEmpty());
    EXPECT_THAT(tk.Captions(), IsEmpty());
}

TEST_F(Mp3ConversionTest, MissingEncoderIsInstalledFirst) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    CaptionRecorder tk;
    tk.SetMp3(true);
    const fs::path m4a = StoredTrack("Sonavo/1.a.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(m4a)), mp3::Mp3Result::Made);
    EXPECT_EQ(tk.LastCaption(), "音频输出为mp3格式（组件正常）");
    EXPECT_EQ(ProbeFormatName(RunDir() / "Sonavo" / "1.a.mp3"), "mp3");
    EXPECT_TRUE(fs::exists(m4a));
}

TEST_F(Mp3ConversionTest, UnreachableToolServerLeavesTheM4a) {
    ::setenv("SONAVO_TOOL_SERVER", ("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/").c_str(),
             1);
    CaptionRecorder tk;
    tk.SetMp3(true);
    tk.SetKeepM4a(false);
    const fs::path m4a = StoredTrack("Sonavo/1.a.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(m4a)), mp3::Mp3Result::EncoderMissing);
    EXPECT_EQ(tk.LastCaption(), "组件下载失败，请重试");
    EXPECT_THAT(FilesBelow(RunDir() / "Sonavo"), ElementsAre("1.a.m4a"));
    ::unsetenv("SONAVO_TOOL_SERVER");
}

// Once the installation has failed, the files after it go on at once: no second download,
// no second wait. An encoder that turns up later is used all the same.
TEST_F(Mp3ConversionTest, FailedInstallationIsNotTriedAgainInThisRun) {
    StartServer(); // no archive on the tool server: the download fails
    CaptionRecorder tk;
    tk.SetMp3(true);
    const fs::path first = StoredTrack("Sonavo/1.a.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(first)), mp3::Mp3Result::EncoderMissing);
    const std::size_t archiveRequests = RequestsFor("/tool/ffmpeg.zip").size();
    EXPECT_GT(archiveRequests, 0u);

    const fs::path second = StoredTrack("Sonavo/2.b.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(second)), mp3::Mp3Result::EncoderMissing);
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip").size(), archiveRequests) << "no second installation";

    PlaceEncoder();
    const fs::path third = StoredTrack("Sonavo/3.c.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(tk, Gbk(third)), mp3::Mp3Result::Made);
    EXPECT_EQ(ProbeFormatName(RunDir() / "Sonavo" / "3.c.mp3"), "mp3");
}

} // namespace
} // namespace sonavo::test
