// sonavo-cli stopped by SIGINT or SIGTERM in the middle of its work: it ends within moments
// with 130 or 143, keeps what it had finished, leaves no encoder and no partial file behind but
// the resumable one of the track in flight; and a run killed outright is resumed by the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mp3/encoder_installer.h"
#include "os/file_lock.h"
#include "support/program_run.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "update/update_fixture.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// How long the program may take from the signal to its end; it should need far less.
constexpr auto kStopBound = 3s;
// How long the program may take to reach the moment the test interrupts.
constexpr auto kReachBound = 60s;

struct Interrupt {
    int signal;
    int exitCode;
    const char* name;
};
const Interrupt kInterrupts[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};

// How a signalled child ended.
struct Stopped {
    bool ended = false; // within the bound
    int exitCode = -1;  // -1 unless it exited normally
    Clock::duration took{};
};

// Sends the signal and waits, bounded, for the child to end; a child that does not end is killed.
Stopped SignalAndWait(pid_t pid, int signal) {
    Stopped stopped;
    const auto sent = Clock::now();
    ::kill(pid, signal);
    int status = 0;
    stopped.ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStopBound);
    stopped.took = Clock::now() - sent;
    if (!stopped.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return stopped;
    }
    if (WIFEXITED(status)) stopped.exitCode = WEXITSTATUS(status);
    return stopped;
}

// Files below the folder that are partial or temporary by their names.
std::vector<std::string> PartialFilesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".part") != std::string::npos || name.find(".tmp") != std::string::npos)
            found.push_back(entry.path().lexically_relative(folder).string());
    }
    return found;
}

// Only the partial file of the track in flight (and the file with its validator) may be left.
void ExpectOnlyResumableLeftovers(const fs::path& runDir, const std::string& partial) {
    for (const std::string& left : PartialFilesBelow(runDir))
        EXPECT_TRUE(left == partial || left == partial + ".meta") << left << " was left";
}

bool HasRequest(const SimServer& sim, const std::string& target) {
    for (const SimRequest& request : sim.requests())
        if (request.target == target) return true;
    return false;
}

const char* const kAlbum = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
  [{"trackId":"7001","title":"一","size":20000},
   {"trackId":"7002","title":"二","size":400000,"fault":"stall"}]]}]})";

class InterruptTest : public ::testing::Test {
  protected:
    void StartSim(SimOptions options) {
        options.stallSeconds = 120;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
    }
    std::string Album() const { return "https://" + sim_->host() + "/yinyue/777/"; }
    pid_t Spawn(std::vector<std::string> args) {
        args.push_back("--run-dir");
        args.push_back(runDir_.str());
        return SpawnProgram(SONAVO_CLI_PATH, args, scratch_.path());
    }
    std::string Out() const { return ReadFileBytes(scratch_.path() / "stdout"); }

    std::unique_ptr<SimServer> sim_;
    SandboxDir runDir_;
    SandboxDir scratch_;
};

// The second track's audio never comes: the signal finds the first track stored and the
// second one being fetched.
TEST_F(InterruptTest, AlbumStopsAtOnceAndKeepsTheStoredTracks) {
    SimOptions options;
    options.catalogueJson = kAlbum;
    StartSim(options);
    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        fs::remove_all(runDir_.path() / "yinyue");
        sim_->clearRequests();
        // One track at a time: the signal finds the first one stored, the second in flight.
        const pid_t pid = Spawn({"album", Album(), "1", "1", "--jobs", "1"});
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] { return HasRequest(*sim_, "/audio/7002.m4a"); }, kReachBound);
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);
        EXPECT_THAT(Out(), HasSubstr(" 下载完成.\r\nyinyue2.二")) << "the log so far is all there";
        EXPECT_EQ(ReadFileBytes(runDir_.path() / "yinyue" / "1.一.m4a"), SimAudioBytes("7001", 20000));
        EXPECT_FALSE(fs::exists(runDir_.path() / "yinyue" / "2.二.m4a"));
        ExpectOnlyResumableLeftovers(runDir_.path(), "yinyue/2.二.m4a.part");
    }
}

// Three tracks at once; the third's audio never comes. The signal finds tracks 1, 2 and 4
// stored: the playlist lists them in album order, as a stop from the window leaves it.
TEST_F(InterruptTest, AStoppedAlbumLeavesThePlaylistOfItsStoredTracks) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
      [{"trackId":"7001","title":"一","size":20000},
       {"trackId":"7002","title":"二","size":20000},
       {"trackId":"7003","title":"三","size":400000,"fault":"stall"},
       {"trackId":"7004","title":"四","size":20000},
       {"trackId":"7005","title":"五","size":400000,"fault":"stall"}]]}]})";
    StartSim(options);
    const fs::path folder = runDir_.path() / "yinyue";
    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        fs::remove_all(folder);
        fs::remove_all(runDir_.path() / "data");
        const pid_t pid = Spawn({"album", Album(), "1", "1", "--jobs", "3"});
        ASSERT_GT(pid, 0);
        const bool reached = waitFor(
            [&] {
                return fs::exists(folder / "1.一.m4a") && fs::exists(folder / "2.二.m4a") &&
                       fs::exists(folder / "4.四.m4a") && HasRequest(*sim_, "/audio/7005.m4a");
            },
            kReachBound);
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);
        ASSERT_TRUE(fs::exists(folder / "777.m3u8")) << "no playlist after the stop";
        EXPECT_EQ(ReadFileBytes(folder / "777.m3u8"), "#EXTM3U\n"
                                                      "#EXTINF:-1,一\n1.一.m4a\n"
                                                      "#EXTINF:-1,二\n2.二.m4a\n"
                                                      "#EXTINF:-1,四\n4.四.m4a\n");
        for (const std::string& left : PartialFilesBelow(runDir_.path()))
            EXPECT_TRUE(left.starts_with("yinyue/3.三.m4a.part") || left.starts_with("yinyue/5.五.m4a.part"))
                << left << " was left";
    }
}

TEST_F(InterruptTest, TrackStopsAtOnce) {
    SimOptions options;
    options.catalogueJson =
        R"({"tracks":[{"trackId":"9001","title":"T","nickname":"N","size":400000,"fault":"stall"}]})";
    StartSim(options);
    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        sim_->clearRequests();
        const pid_t pid = Spawn({"track", "https://" + sim_->host() + "/yinyue/777/9001"});
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] { return HasRequest(*sim_, "/audio/9001.m4a"); }, kReachBound);
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);
        EXPECT_THAT(Out(), HasSubstr("下载地址：")) << "the log so far is all there";
        EXPECT_FALSE(fs::exists(runDir_.path() / "N" / "T.m4a"));
        ExpectOnlyResumableLeftovers(runDir_.path(), "N/T.m4a.part");
    }
}

// kill -9 in the middle of a long track, then the same command again: the first track is
// skipped as stored, the second goes on from the bytes the killed run had written.
TEST_F(InterruptTest, AnAlbumKilledOutrightIsResumedByTheNextRun) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"778","pages":[
      [{"trackId":"7101","title":"一","size":20000},{"trackId":"7102","title":"二","size":3000000}]]}]})";
    options.rateBytesPerSecond = 1000000;
    StartSim(options);
    const std::vector<std::string> command = {"album", "https://" + sim_->host() + "/yinyue/778/", "1", "1"};
    const fs::path partial = runDir_.path() / "yinyue" / "2.二.m4a.part";

    const pid_t killed = Spawn(command);
    ASSERT_GT(killed, 0);
    const bool reached = waitFor(
        [&] {
            std::error_code error;
            return fs::file_size(partial, error) > 500000 && !error;
        },
        kReachBound);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_TRUE(reached) << "the second track never got under way";
    const std::uintmax_t kept = fs::file_size(partial);

    sim_->clearRequests();
    const pid_t again = Spawn(command);
    ASSERT_GT(again, 0);
    const ProgramRun run = WaitForProgram(again, scratch_.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("yinyue1.一 已下载，跳过.\r\n"));
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "yinyue" / "1.一.m4a"), SimAudioBytes("7101", 20000));
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "yinyue" / "2.二.m4a"), SimAudioBytes("7102", 3000000));
    EXPECT_THAT(PartialFilesBelow(runDir_.path()), IsEmpty());

    std::vector<SimRequest> audio;
    for (const SimRequest& request : sim_->requests())
        if (request.target.starts_with("/audio/")) audio.push_back(request);
    ASSERT_EQ(audio.size(), 1u) << "only the unfinished track is asked for";
    EXPECT_EQ(audio[0].target, "/audio/7102.m4a");
    // The killed run may have written a little more after the size was read.
    const std::string range = audio[0].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_GE(std::stoull(range.substr(6)), kept) << range;
}

// The encoder is a stand-in that writes its pid and that of a child of its own, then waits.
TEST_F(InterruptTest, ConversionStopsWithTheEncoderAndItsPartialFile) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
      [{"trackId":"7001","title":"一","size":20000}]]}]})";
    StartSim(options);
    SandboxDir pids;
    const fs::path encoder = runDir_.path() / "data" / "bin" / "ffmpeg";
    fs::create_directories(encoder.parent_path());
    WriteFileBytes(encoder, "#!/bin/sh\n"
                            "sleep 120 &\n"
                            "echo $! > '" +
                                (pids.path() / "child").string() +
                                "'\n"
                                "echo $$ > '" +
                                (pids.path() / "encoder.new").string() +
                                "'\n"
                                "mv '" +
                                (pids.path() / "encoder.new").string() + "' '" +
                                (pids.path() / "encoder").string() +
                                "'\n"
                                "wait\n");
    fs::permissions(encoder, fs::perms::owner_all);

    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        fs::remove_all(runDir_.path() / "yinyue");
        fs::remove(pids.path() / "encoder");
        const pid_t pid = Spawn({"album", Album(), "1", "1", "--mp3", "--no-keep-m4a"});
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] { return fs::exists(pids.path() / "encoder"); }, kReachBound);
        const std::vector<std::string> partialBefore = PartialFilesBelow(runDir_.path());
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        EXPECT_EQ(partialBefore.size(), 1u) << "the encoder's output while it runs";
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);

        const pid_t encoderPid = std::stoi(ReadFileBytes(pids.path() / "encoder"));
        const pid_t childPid = std::stoi(ReadFileBytes(pids.path() / "child"));
        EXPECT_TRUE(waitFor([&] { return ProcessGone(encoderPid); }, 5s))
            << "the encoder outlived the program";
        EXPECT_TRUE(waitFor([&] { return ProcessGone(childPid); }, 5s))
            << "the encoder's child outlived the program";
        if (!ProcessGone(encoderPid)) ::kill(encoderPid, SIGKILL);
        if (!ProcessGone(childPid)) ::kill(childPid, SIGKILL);

        EXPECT_EQ(ReadFileBytes(runDir_.path() / "yinyue" / "1.一.m4a"), SimAudioBytes("7001", 20000))
            << "the stored track stays, the .mp3 never came";
        EXPECT_FALSE(fs::exists(runDir_.path() / "yinyue" / "1.一.mp3"));
        EXPECT_THAT(PartialFilesBelow(runDir_.path()), IsEmpty());
    }
}

// The encoder archive that another program is downloading is not this program's to remove:
// an installation refused on it leaves it, and so does the ending after it.
TEST_F(InterruptTest, TheEndingLeavesAnArchiveAnotherProgramDownloads) {
    SandboxDir served;
    fs::create_directories(served.path() / "tool");
    WriteFileBytes(served.path() / "tool" / "ffmpeg.zip", std::string(300000, 'z'));
    WriteFileBytes(served.path() / "tool" / "ffmpeg32.zip", std::string(300000, 'z'));
    SimOptions options;
    options.catalogueJson = kAlbum;
    options.staticDir = served.path();
    StartSim(options);
    const fs::path temporary = runDir_.path() / "data" / "bin" / "ffmpeg.zip.tmp";
    fs::create_directories(temporary.parent_path());
    WriteFileBytes(temporary, "the other program's bytes");
    os::FileLock other(os::FileDescriptor(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(other.locked());

    // The first track's conversion asks for the encoder; the second track never comes.
    const pid_t pid = Spawn({"album", Album(), "1", "1", "--jobs", "1", "--mp3"});
    ASSERT_GT(pid, 0);
    const bool reached = waitFor([&] { return HasRequest(*sim_, "/audio/7002.m4a"); }, kReachBound);
    const Stopped stopped = SignalAndWait(pid, SIGINT);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(stopped.ended) << "still running after the signal";
    EXPECT_EQ(stopped.exitCode, 130);
    EXPECT_TRUE(HasRequest(*sim_, mp3::Is64BitSystem() ? "/tool/ffmpeg.zip" : "/tool/ffmpeg32.zip"))
        << "the installation never came to the archive";
    EXPECT_EQ(ReadFileBytes(temporary), "the other program's bytes");
}

// fetch: the download's partial file goes with the program.
TEST_F(InterruptTest, FetchStopsAndRemovesItsPartialFile) {
    SimOptions options;
    options.http = true;
    StartSim(options);
    const fs::path target = runDir_.path() / "blob.bin";
    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        const pid_t pid = SpawnProgram(
            SONAVO_CLI_PATH, {"fetch", sim_->baseUrl() + "blob/3000000.bin?fault=stall", target.string()},
            scratch_.path());
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] { return fs::exists(target.string() + ".part"); }, kReachBound);
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);
        EXPECT_THAT(PartialFilesBelow(runDir_.path()), IsEmpty());
        EXPECT_FALSE(fs::exists(target));
    }
}

// update: the new version's partial file goes with the program.
class UpdateInterruptTest : public UpdateServerTest {};

TEST_F(UpdateInterruptTest, UpdateStopsAndRemovesItsPartialFile) {
    Publish("sonavo-2.0", NewVersionProgram(400000));
    WriteIndex("2.0", "说明", "sonavo-2.0", FileAddress("sonavo-2.0") + "?fault=stall");
    std::filesystem::create_directories(Home() / "Desktop");
    for (const Interrupt& interrupt : kInterrupts) {
        SCOPED_TRACE(interrupt.name);
        const pid_t pid = SpawnProgram(SONAVO_CLI_PATH, {"update", "--yes", "--run-dir", RunDir().string()},
                                       sandbox_.path());
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] { return fs::exists(RunDir() / "sonavo-2.0.part"); }, kReachBound);
        const Stopped stopped = SignalAndWait(pid, interrupt.signal);
        ASSERT_TRUE(reached);
        ASSERT_TRUE(stopped.ended) << "still running after the signal";
        EXPECT_EQ(stopped.exitCode, interrupt.exitCode);
        EXPECT_LT(stopped.took, kStopBound);
        EXPECT_THAT(PartialFilesBelow(RunDir()), IsEmpty());
        EXPECT_FALSE(fs::exists(RunDir() / "sonavo-2.0"));
    }
}

} // namespace
} // namespace sonavo::test
