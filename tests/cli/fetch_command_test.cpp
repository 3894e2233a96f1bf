// `sonavo-cli fetch` as a user runs it against the simulator: exit status, the stored file,
// and what a failed fetch leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/segmented_downloader.h"
#include "os/file_lock.h"
#include "os/files.h"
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
        {Blob("10.bin"), Target("a.bin"), "--retries"},
        {Blob("10.bin"), Target("a.bin"), "--retries", "-1"},
        {Blob("10.bin"), Target("a.bin"), "--retries", "101"},
        {Blob("10.bin"), Target("a.bin"), "--retries", "many"},
        {Blob("10.bin"), Target("a.bin"), "--retries="},
        {Blob("10.bin"), Target("a.bin"), "--retries=3x"},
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
        // A name without a dot where no folder stands is the file's name.
        {{}, "1000.bin", "plainname", "plainname", 1000},
        // Content-Length: 0 is a size.
        {{}, "0.bin", "empty.bin", "empty.bin", 0},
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
    struct Case {
        std::string fault;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"404&faultFrom=1048576", {}},
        // Passing faults, with retries off.
        {"reset&faultFrom=2097152", {"--retries", "0"}},
        {"short-range&faultFrom=0", {"--retries", "0"}},
        {"no-length", {}},
        {"404", {}}, // already the size query
    };
    for (const auto& [fault, extra] : cases) {
        SCOPED_TRACE(fault);
        const std::string target = Target("kept.bin");
        WriteFileBytes(target, "a good file");
        std::vector<std::string> args = {Blob("3000000.bin?fault=" + fault), target};
        args.insert(args.end(), extra.begin(), extra.end());
        const FetchRun run = Run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("fetch: "));
        EXPECT_EQ(ReadFileBytes(target), "a good file");
        EXPECT_FALSE(std::filesystem::exists(target + ".part"));
    }
}

// A server that answers every range with the whole file: one connection streams it, and the
// output says so.
TEST_F(FetchCommandTest, ServerWithoutRangesIsReadOverOneConnection) {
    const std::string target = Target("unranged.bin");
    const FetchRun run = Run({Blob("3000000.bin?fault=ignore-range"), target});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the server does not serve ranges: one connection"));
    EXPECT_TRUE(ReadFileBytes(target) == SimAudioBytes("blob", 3000000));
    const std::vector<SimRequest> requests = sim_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back().hasHeader("Range")) << "the whole file, asked for once";
}

// The partial file is made anew, once the size is known: a file that has another name too
// (a hard link planted at "<target>.part") is never emptied nor written, whatever the outcome.
TEST_F(FetchCommandTest, AHardLinkAtThePartialKeepsItsBytes) {
    struct Case {
        std::string url;
        std::optional<int> status; // none: either way, only the other name matters
    };
    const std::vector<Case> cases = {
        {"3000000.bin", 0},
        {"3000000.bin?fault=404", 1},                   // the size query fails
        {"3000000.bin?fault=404&faultFrom=1048576", 1}, // a block fails after the file is made
        {"3000000.bin?fault=no-length", std::nullopt},  // no size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SandboxDir outside;
        const std::filesystem::path victim = outside.path() / "victim";
        const std::string target = Target("out.bin");
        std::filesystem::remove(target);
        std::filesystem::remove(target + ".part");
        WriteFileBytes(victim, "another file's bytes");
        std::filesystem::create_hard_link(victim, target + ".part");
        const FetchRun run = Run({Blob(c.url), target});
        if (c.status) {
            EXPECT_EQ(run.status, *c.status) << run.err;
        }
        EXPECT_TRUE(ReadFileBytes(victim) == "another file's bytes") << "the other name lost its bytes";
        if (run.status == 0) {
            EXPECT_TRUE(ReadFileBytes(target) == SimAudioBytes("blob", 3000000));
            EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
        }
    }
}

// A block that failed for a passing reason is asked for again, from where it stopped, as often
// as --retries says (3 by default, 0 for never).
TEST_F(FetchCommandTest, RetriesDecideHowOftenAFailedBlockIsAskedForAgain) {
    constexpr std::int64_t kBlock = 1048576;
    struct Case {
        std::string fault;
        std::vector<std::string> extra;
        int status;
        int fromStart;   // requests for the block's first byte
        int fromHalfway; // requests for the rest of the block after its first half
    };
    const std::vector<Case> cases = {
        {"short-range&faultFrom=1048576", {}, 0, 1, 1},
        {"short-range&faultFrom=1048576", {"--retries", "0"}, 1, 1, 0},
        {"500&faultFrom=1048576", {"--retries", "1"}, 1, 2, 0},
        {"500&faultFrom=1048576", {"--retries=0"}, 1, 1, 0},
    };
    const auto requestsFrom = [&](std::int64_t first) {
        int count = 0;
        for (const auto& request : sim_.requests())
            count += request.header("Range").starts_with("bytes=" + std::to_string(first) + "-") ? 1 : 0;
        return count;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " " + ::testing::PrintToString(c.extra));
        sim_.clearRequests();
        const std::string target = Target("retried.bin");
        std::vector<std::string> args = {Blob("3000000.bin?fault=" + c.fault), target};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const FetchRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(requestsFrom(kBlock), c.fromStart);
        EXPECT_EQ(requestsFrom(kBlock + kBlock / 2), c.fromHalfway);
        if (c.status == 0) {
            EXPECT_TRUE(ReadFileBytes(target) == SimAudioBytes("blob", 3000000));
        } else {
            EXPECT_THAT(run.err, HasSubstr("bytes 1048576-2097151"));
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        std::filesystem::remove(target);
    }
    const FetchRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--retries N"));
}

// A server busy for a moment at the first request (the size query) is asked again as --retries
// says, after its Retry-After; with --retries 0 the fetch fails at once.
TEST_F(FetchCommandTest, BusySizeQueryIsAskedAgain) {
    struct Case {
        std::string fault; // the simulator counts faultTimes per address: each case has its own
        std::vector<std::string> extra;
        int status;
        int sizeQueries;
    };
    const std::vector<Case> cases = {
        {"503&faultTimes=1&retryAfter=0&case=1", {}, 0, 2},
        {"503&faultTimes=1&retryAfter=1&case=2", {"--retries", "1"}, 0, 2},
        {"503&faultTimes=1&retryAfter=0&case=3", {"--retries", "0"}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + " " + ::testing::PrintToString(c.extra));
        sim_.clearRequests();
        const std::string target = Target("busy.bin");
        std::vector<std::string> args = {Blob("3000000.bin?fault=" + c.fault), target};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const FetchRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        int sizeQueries = 0;
        for (const auto& request : sim_.requests())
            sizeQueries +=
                request.target.starts_with("/blob/3000000.bin") && !request.hasHeader("Range") ? 1 : 0;
        EXPECT_EQ(sizeQueries, c.sizeQueries);
        if (c.status == 0) {
            EXPECT_TRUE(ReadFileBytes(target) == SimAudioBytes("blob", 3000000));
        } else {
            EXPECT_THAT(run.err, HasSubstr("503"));
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        EXPECT_FALSE(std::filesystem::exists(target + ".part"));
        std::filesystem::remove(target);
    }
}

// The rename that the encoder installer polls with must not take a file that a download still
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
        EXPECT_FALSE(os::RenameIfValidTarget(downloading, archive));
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
            EXPECT_TRUE(waitFor([&] { return os::RenameIfValidTarget(downloading, archive); }, 10s));
            EXPECT_TRUE(ReadFileBytes(archive) == SimAudioBytes("blob", size));
        }
    }
}

// A second fetch of a target that one is downloading is refused before it writes anything, and
// leaves the running one's partial file alone, also on its way out.
TEST(RunningDownloadTest, ASecondFetchOfTheSameTargetIsRefusedAndTheFirstCompletes) {
    SimOptions slow = PlainHttp();
    slow.rateBytesPerSecond = 256 * 1024; // per connection: the first fetch runs for seconds
    SimServer sim(slow);
    const std::int64_t size = 3000000;
    const std::string url = sim.baseUrl() + "blob/" + std::to_string(size) + ".bin";
    SandboxDir files;
    SandboxDir firstScratch;
    SandboxDir secondScratch;
    const std::string target = (files.path() / "out.bin").string();
    const pid_t first = SpawnFetch(firstScratch, {url, target});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(waitFor([&] { return os::IsFileLocked(target + ".part"); }, 30s));

    const FetchRun second = RunFetch(secondScratch, {url, target});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.err, HasSubstr("in use by another download"));
    EXPECT_TRUE(std::filesystem::exists(target + ".part")) << "the running fetch's file was removed";

    const FetchRun run = WaitForFetch(firstScratch, first);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFileBytes(target) == SimAudioBytes("blob", size));
    EXPECT_FALSE(std::filesystem::exists(target + ".part"));
}

} // namespace
} // namespace sonavo::test
