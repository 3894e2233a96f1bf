// `sonavo-cli fetch` as a user runs it against the simulator: exit status, the stored file,
// and what a failed fetch leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mp3/encoder_installer.h"
#include "net/segmented_downloader.h"
#include "os/file_lock.h"
#include "support/program_run.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

using FetchRun = ProgramRun;

// Starts `sonavo-cli fetch ARGS...` with standard output and error captured in files; the
// child's id, or -1.
pid_t SpawnFetch(const SandboxDir& scratch, const std::vector<std::string>& args) {
    std::vector<std::string> withCommand = {"fetch"};
    withCommand.insert(withCommand.end(), args.begin(), args.end());
    return SpawnProgram(SONAVO_CLI_PATH, withCommand, scratch.path());
}

FetchRun WaitForFetch(const SandboxDir& scratch, pid_t pid) {
    return WaitForProgram(pid, scratch.path());
}

FetchRun RunFetch(const SandboxDir& scratch, const std::vector<std::string>& args) {
    return WaitForFetch(scratch, SpawnFetch(scratch, args));
}

SimOptions PlainHttp() {
    SimOptions options;
    options.http = true;
    return options;
}

class FetchCommandTest : public ::testing::Test {
  protected:
    FetchCommandTest() : sim_(PlainHttp()) {}
    std::string Blob(const std::string& rest) const { return sim_.baseUrl() + "blob/" + rest; }
    std::string Target(const std::string& name) const { return (files_.path() / name).string(); }
    FetchRun Run(const std::vector<std::string>& args) { return RunFetch(scratch_, args); }

    SimServer sim_;
    SandboxDir files_;
    SandboxDir scratch_;
};

TEST_F(FetchCommandTest, WrongCommandLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {Blob("10.bin")},
        {Blob("10.bin"), Target("a.bin"), Target("b.bin")},
        {Blob("10.bin"), Target("a.bin"), "--connections"},
        {Blob("10.bin"), Target("a.bin"), "--connections", "0"},
        {Blob("10.bin"), Target("a.bin"), "--connections", "three"},
        {Blob("10.bin"), Target("a.bin"), "--fast"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const FetchRun run = Run(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr("usage: sonavo-cli fetch URL TARGET"));
        EXPECT_FALSE(std::filesystem::exists(Target("a.bin")));
    }
}

TEST_F(FetchCommandTest, StoresTheWholeFile) {
    struct Case {
        std::vector<std::string> extra;
        std::string url;
        std::string target;
        std::string stored; // where the file must end up
        std::int64_t size;
    };
    std::filesystem::create_directories(files_.path() / "folder.d");
    const std::vector<Case> cases = {
        {{}, "3000000.bin", "three.bin", "three.bin", 3000000},
        {{"--connections", "1"}, "2097153.bin", "one.bin", "one.bin", 2097153},
        {{"--connections=8"}, "1500000.bin?x=1", "folder.d", "folder.d/1500000.bin", 1500000},
        {{}, "1000.bin", "made-folder/", "made-folder/1000.bin", 1000},
    };
    std::filesystem::create_directories(files_.path() / "made-folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.target);
        std::vector<std::string> args = {Blob(c.url), Target(c.target)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const FetchRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr(Target(c.stored)));
        EXPECT_THAT(run.err, HasSubstr("100%"));
        EXPECT_TRUE(ReadFileBytes(Target(c.stored)) == SimAudioBytes("blob", c.size));
        EXPECT_FALSE(std::filesystem::exists(Target(c.stored) + ".part"));
    }
}

TEST_F(FetchCommandTest, FailedFetchExitsWithOneAndKeepsTheOldFile) {
    const std::vector<std::string> faults = {
        "404&faultFrom=1048576",
        "reset&faultFrom=2097152",
        "short-range&faultFrom=0",
        "ignore-range",
        "no-length",
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault);
        const std::string target = Target("kept.bin");
        WriteFileBytes(target, "a good file");
        const FetchRun run = Run({Blob("3000000.bin?fault=" + fault), target});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("fetch: "));
        EXPECT_EQ(ReadFileBytes(target), "a good file");
        EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    }
}

// The rename routine of the encoder installer must not take a file that a download still
// writes, whether the download runs in this process or in a `sonavo-cli fetch` beside it.
TEST(RunningDownloadTest, RenameIfValidTargetRefusesUntilTheDownloadEnds) {
    SimOptions slow = PlainHttp();
    slow.rateBytesPerSecond = 1048576; // per connection: the download runs for about a second
    SimServer sim(slow);
    const std::int64_t size = 3 * 1048576 + 99;
    const std::string url = sim.baseUrl() + "blob/" + std::to_string(size) + ".bin";
    struct Case {
        std::string name;
        bool otherProcess;
    };
    const Case cases[] = {{"same process", false}, {"sonavo-cli fetch", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxDir files;
        SandboxDir scratch;
        const std::string archive = (files.path() / "ffmpeg.zip").string();
        std::string downloading = archive + ".tmp";
        pid_t child = -1;
        std::atomic<int> event{1};
        net::SegmentedDownloader downloader;
        if (c.otherProcess) {
            child = SpawnFetch(scratch, {url, archive + ".tmp"});
            ASSERT_GT(child, 0);
            downloading = archive + ".tmp.part"; // the name fetch writes to
        } else {
            ASSERT_GT(downloader.Start(url, downloading, 3,
                                       [&](int, int e, std::int64_t, std::int64_t) {
                                           if (e != 1) event = e;
                                       }),
                      0);
        }
        ASSERT_TRUE(waitFor(
            [&] { return std::filesystem::exists(downloading) && os::IsFileLocked(downloading); }, 10s));
        EXPECT_FALSE(mp3::RenameIfValidTarget(downloading, archive));
        EXPECT_TRUE(std::filesystem::exists(downloading));
        EXPECT_FALSE(std::filesystem::exists(archive));

        if (c.otherProcess) {
            const FetchRun run = WaitForFetch(scratch, child);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(ReadFileBytes(archive + ".tmp") == SimAudioBytes("blob", size));
            EXPECT_FALSE(std::filesystem::exists(archive));
        } else {
            ASSERT_TRUE(waitFor([&] { return event != 1; }, 60s));
            EXPECT_EQ(event.load(), 0);
            // The task lets the file go right after its last report.
            EXPECT_TRUE(waitFor([&] { return mp3::RenameIfValidTarget(downloading, archive); }, 10s));
            EXPECT_TRUE(ReadFileBytes(archive) == SimAudioBytes("blob", size));
        }
    }
}

} // namespace
} // namespace sonavo::test
