// Converting stored .m4a files with the real ffmpeg, installed beforehand or on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mp3/encoder_installer.h"
#include "mp3/mp3_conversion.h"
#include "mp3/mp3_test_support.h"
#include "net/raw_http_listener.h"
#include "os/environment.h"
#include "os/file_descriptor.h"
#include "text/encoding.h"
#include "toolkit/mp3_window.h"

namespace sonavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Gbk(const fs::path& path) {
    return text::FromUtf8(path.string());
}

// Running children of this test program with that command name.
std::vector<pid_t> ChildrenNamed(const std::string& name) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (line.substr(open + 1, close - open - 1) == name && parent == ::getpid() && state != 'Z')
            found.push_back(std::stoi(pid));
    }
    return found;
}

// Half a second of a 500 Hz square wave: 16-bit mono PCM at 8 kHz in a WAV container, which the
// encoder reads from a pipe as well as from a file.
std::string WavBytes() {
    constexpr std::uint32_t kRate = 8000;
    constexpr std::uint32_t kSamples = kRate / 2;
    std::string wav;
    const auto put = [&wav](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    wav += "RIFF";
    put(36 + kSamples * 2, 4);
    wav += "WAVEfmt ";
    put(16, 4);
    put(1, 2); // PCM
    put(1, 2); // mono
    put(kRate, 4);
    put(kRate * 2, 4);
    put(2, 2);
    put(16, 2);
    wav += "data";
    put(kSamples * 2, 4);
    for (std::uint32_t i = 0; i < kSamples; ++i)
        put((i / 8) % 2 == 0 ? 8000u : static_cast<std::uint16_t>(-8000), 2);
    return wav;
}

// The writing end of the fifo, once a reader (the encoder) has opened it; invalid when none did.
os::FileDescriptor OpenFifoWriter(const fs::path& fifo) {
    int fd = -1;
    waitFor(
        [&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        kRunBound);
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return os::FileDescriptor(fd);
}

// The encoder's unfinished output in the folder; empty when there is none.
fs::path PartialIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".mp3.tmp-") != std::string::npos) return entry.path();
    return {};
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
        EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk)), mp3::Mp3Result::Made);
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
    mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk));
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
        mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk));
        EXPECT_EQ(ProbeFormatName(m4a.parent_path() / "1.a.mp3"), "mp3");
        EXPECT_EQ(fs::exists(m4a), keep);
        EXPECT_EQ(FilesBelow(m4a.parent_path()).size(), keep ? 2u : 1u);
    }
}

// The options alone decide, with no window: whether an .mp3 is made, whether the .m4a stays,
// and which installation a missing encoder starts.
TEST_F(Mp3ConversionTest, OptionsDecideWithoutAWindow) {
    enum class Encoder { Present, InstalledByTheOptions, NotInstallable };
    struct Case {
        const char* folder;
        bool convert;
        bool keepM4a;
        Encoder encoder;
        mp3::Mp3Result result;
        std::vector<std::string> files;
        int installs;
    };
    // The failing installation comes last: a failed one is not tried again in this run.
    const Case cases[] = {
        {"not asked", false, false, Encoder::Present, mp3::Mp3Result::NotAsked, {"1.a.m4a"}, 0},
        {"kept", true, true, Encoder::Present, mp3::Mp3Result::Made, {"1.a.m4a", "1.a.mp3"}, 0},
        {"m4a dropped", true, false, Encoder::Present, mp3::Mp3Result::Made, {"1.a.mp3"}, 0},
        {"installed first",
         true,
         true,
         Encoder::InstalledByTheOptions,
         mp3::Mp3Result::Made,
         {"1.a.m4a", "1.a.mp3"},
         1},
        {"not installable",
         true,
         false,
         Encoder::NotInstallable,
         mp3::Mp3Result::EncoderMissing,
         {"1.a.m4a"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::remove_all(Bin());
        if (c.encoder == Encoder::Present) PlaceEncoder();
        const fs::path m4a = StoredTrack(std::string(c.folder) + "/1.a.m4a");
        auto installs = std::make_shared<std::atomic<int>>(0);
        mp3::Mp3Options options;
        options.convert = c.convert;
        options.keepM4a = c.keepM4a;
        options.installEncoder = [this, installs, works = c.encoder != Encoder::NotInstallable]() -> Status {
            ++*installs;
            if (!works) return MakeFailure(FailureKind::Connect, "no tool server here");
            PlaceEncoder();
            return Succeeded();
        };
        EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), options), c.result);
        EXPECT_EQ(FilesBelow(m4a.parent_path()), c.files);
        EXPECT_EQ(installs->load(), c.installs);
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
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk)), mp3::Mp3Result::EncoderFailed);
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
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk)), mp3::Mp3Result::NotAsked);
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
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk)), mp3::Mp3Result::Made);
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
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk)), mp3::Mp3Result::EncoderMissing);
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
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(first), jobs::ReadMp3Options(tk)), mp3::Mp3Result::EncoderMissing);
    const std::size_t archiveRequests = RequestsFor("/tool/ffmpeg.zip").size();
    EXPECT_GT(archiveRequests, 0u);

    const fs::path second = StoredTrack("Sonavo/2.b.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(second), jobs::ReadMp3Options(tk)), mp3::Mp3Result::EncoderMissing);
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip").size(), archiveRequests) << "no second installation";

    PlaceEncoder();
    const fs::path third = StoredTrack("Sonavo/3.c.m4a");
    EXPECT_EQ(mp3::ConvertToMp3(Gbk(third), jobs::ReadMp3Options(tk)), mp3::Mp3Result::Made);
    EXPECT_EQ(ProbeFormatName(RunDir() / "Sonavo" / "3.c.mp3"), "mp3");
}

// A stop while the encoder runs ends it at once: no .mp3, no partial, no encoder left running.
TEST_F(Mp3ConversionTest, StopEndsTheEncoderAndLeavesNothingBehind) {
    PlaceEncoder();
    CaptionRecorder tk;
    tk.SetMp3(true);
    const fs::path folder = RunDir() / "Sonavo";
    fs::create_directories(folder);
    const fs::path m4a = folder / "1.long.m4a";
    // An input without end: a fifo held open here and never written.
    ASSERT_EQ(::mkfifo(m4a.c_str(), 0644), 0);
    std::atomic<bool> returned{false};
    mp3::Mp3Result result = mp3::Mp3Result::NotAsked;
    std::jthread conversion; // ends after the fifo is let go, so a conversion that missed the stop ends too
    const os::FileDescriptor holder(::open(m4a.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    conversion = std::jthread([&](std::stop_token stop) {
        result = mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk), stop);
        returned = true;
    });
    std::vector<pid_t> encoders;
    ASSERT_TRUE(waitFor(
        [&] {
            encoders = ChildrenNamed("ffmpeg");
            return !encoders.empty();
        },
        kRunBound));
    conversion.request_stop();
    ASSERT_TRUE(waitFor([&] { return returned.load(); }, 3s)) << "the stop did not end the conversion";
    conversion.join();
    EXPECT_EQ(result, mp3::Mp3Result::Stopped);
    for (const pid_t encoder : encoders)
        EXPECT_TRUE(ProcessGone(encoder)) << encoder;
    EXPECT_THAT(FilesBelow(folder), ElementsAre("1.long.m4a")) << "no .mp3, no partial";
}

// A stop during the wait for the encoder's installation ends the wait; the installation, which
// others may wait for as well, runs on to its own end.
TEST_F(Mp3ConversionTest, StopEndsTheWaitForAnInstallation) {
    std::atomic<bool> answer{false};
    // A tool server that holds the archive's size query until the test lets it answer.
    RawHttpListener server([&](const RawRequest&) -> std::string {
        waitFor([&] { return answer.load(); }, kRunBound);
        return HttpReply(404, "gone");
    });
    ::setenv("SONAVO_TOOL_SERVER", server.url("/").c_str(), 1);
    CaptionRecorder tk;
    tk.SetMp3(true);
    const fs::path m4a = StoredTrack("Sonavo/1.a.m4a");
    std::atomic<bool> returned{false};
    mp3::Mp3Result result = mp3::Mp3Result::NotAsked;
    std::jthread conversion([&](std::stop_token stop) {
        result = mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk), stop);
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return !server.requests().empty(); }, kRunBound));
    conversion.request_stop();
    EXPECT_TRUE(waitFor([&] { return returned.load(); }, 3s)) << "the stop did not end the wait";
    answer = true;
    conversion.join();
    EXPECT_EQ(result, mp3::Mp3Result::Stopped);
    EXPECT_THAT(FilesBelow(RunDir() / "Sonavo"), ElementsAre("1.a.m4a"));
    ASSERT_TRUE(StartWorkerThread([] { mp3::WaitUntilNoInstallation(); }).WaitFor(kRunBound));
    EXPECT_EQ(tk.LastCaption(), "组件下载失败，请重试") << "the installation ran to its end";
    ::unsetenv("SONAVO_TOOL_SERVER");
}

// Neither the .mp3 nor its partial is ever written through a link leading out of the run
// directory: one planted at the .mp3's name is replaced by the finished file; one put at the
// partial's name while the encoder runs is never written (the encoder writes into the file it
// was given), and that conversion fails.
TEST_F(Mp3ConversionTest, NoLinkAtTheOutputNamesIsWrittenThrough) {
    PlaceEncoder();
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim.mp3";
    struct Case {
        const char* name;
        bool atPartial;
        mp3::Mp3Result result;
    };
    const Case cases[] = {
        {"a link at the .mp3's name", false, mp3::Mp3Result::Made},
        {"a link put at the partial's name meanwhile", true, mp3::Mp3Result::EncoderFailed},
    };
    CaptionRecorder tk;
    tk.SetMp3(true);
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = RunDir() / ("case" + std::to_string(++number));
        fs::create_directories(folder);
        const fs::path m4a = folder / "1.a.m4a";
        const fs::path mp3 = folder / "1.a.mp3";
        // The audio comes through a fifo, so the test decides when the encoder may go on.
        ASSERT_EQ(::mkfifo(m4a.c_str(), 0644), 0);
        WriteFileBytes(victim, "outside");
        if (!c.atPartial) fs::create_symlink(victim, mp3);
        std::atomic<bool> returned{false};
        mp3::Mp3Result result = mp3::Mp3Result::NotAsked;
        std::jthread conversion([&] {
            result = mp3::ConvertToMp3(Gbk(m4a), jobs::ReadMp3Options(tk));
            returned = true;
        });
        {
            os::FileDescriptor writer = OpenFifoWriter(m4a);
            ASSERT_TRUE(writer.valid());
            // The encoder waits for its input: it has not opened its output yet.
            if (c.atPartial) {
                const fs::path partial = PartialIn(folder);
                ASSERT_FALSE(partial.empty());
                fs::remove(partial);
                fs::create_symlink(victim, partial);
            }
            const std::string wav = WavBytes();
            ASSERT_EQ(::write(writer.get(), wav.data(), wav.size()), static_cast<ssize_t>(wav.size()));
        }
        ASSERT_TRUE(waitFor([&] { return returned.load(); }, kRunBound));
        conversion.join();
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(ReadFileBytes(victim) == "outside") << "written through the link";
        if (c.result == mp3::Mp3Result::Made) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mp3)));
            EXPECT_EQ(ProbeFormatName(mp3), "mp3");
            EXPECT_THAT(FilesBelow(folder), ElementsAre("1.a.m4a", "1.a.mp3"));
        } else {
            EXPECT_THAT(FilesBelow(folder), ElementsAre("1.a.m4a")) << "neither the link nor an .mp3 stays";
        }
    }
}

} // namespace
} // namespace sonavo::test
