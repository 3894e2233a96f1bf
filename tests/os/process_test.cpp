#include "os/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/test_fixtures.h"
#include "text/encoding.h"

using namespace sonavo;
using namespace sonavo::text::literals;
using sonavo::test::ReadFileBytes;
using sonavo::test::SandboxDir;
using sonavo::test::WriteFileBytes;

namespace {

// A shell that writes its first argument, byte for byte, into the file named by the second.
std::vector<std::string> EchoInto(const std::string& arg, const std::string& file) {
    return {"/bin/sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", arg, file};
}

} // namespace

TEST(RunConsoleProgram, ArgumentsReachTheChildUnchanged) {
    SandboxDir dir;
    struct Case {
        const char* label;
        std::string arg;
    };
    const std::vector<Case> cases = {
        {"spaces", "a b  c"},
        {"quotes", "he said \"hi\" and 'bye'"},
        {"shell syntax", "$(touch pwned); `id` | > out.mp3 *"},
        {"output name", "out.mp3"},
        {"empty", ""},
        {"GBK path", "/tmp/音乐 专辑/01.歌曲\"名\".m4a"_gbk},
        {"trailing backslash", "C:\\data\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.str() + "/arg.txt";
        const auto result = os::RunConsoleProgram(EchoInto(c.arg, file));
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(ReadFileBytes(file), text::ToUtf8(c.arg));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST(RunConsoleProgram, ReportsExitCodes) {
    struct Case {
        const char* script;
        int exitCode;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -9 $$", -1}, // killed by a signal: no normal end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = os::RunConsoleProgram({"/bin/sh", "-c", c.script});
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exitCode, c.exitCode);
    }
}

TEST(RunConsoleProgram, MissingProgramDoesNotStart) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"/nonexistent/ffmpeg", "-i", "a"}, {"no-such-program-sonavo"}, {""}, {}}) {
        const auto result = os::RunConsoleProgram(argv);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.exitCode, -1);
    }
}

TEST(RunConsoleProgram, LargeOutputOnBothStreamsDoesNotBlockTheChild) {
    // Far more than a pipe holds: the child would hang if either stream were not read.
    const auto result = os::RunConsoleProgram(
        {"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo x >&2; exit 7"});
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 7);
}

TEST(RunConsoleProgram, StandardInputIsEmpty) {
    SandboxDir dir;
    const std::string file = dir.str() + "/stdin.txt";
    const auto result = os::RunConsoleProgram({"/bin/sh", "-c", "cat > \"$1\"", "sh", file});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(ReadFileBytes(file), "");
}

TEST(RunConsoleProgram, ReturnsWhenTheProgramEndsEvenIfABackgroundChildKeepsThePipes) {
    SandboxDir dir;
    const std::string pidFile = dir.str() + "/bg.pid";
    // The background sleeper inherits stdout and stderr; the runner must still come back once
    // the program itself has ended.
    const auto result =
        os::RunConsoleProgram({"/bin/sh", "-c", "sleep 60 & echo $! > \"$1\"; exit 4", "sh", pidFile});
    EXPECT_EQ(result.exitCode, 4);
    const std::string pid = ReadFileBytes(pidFile);
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
}

// A stop ends the program and whatever it started in its group, and the runner comes back at
// once instead of when the program would have ended.
TEST(RunConsoleProgram, StopEndsTheProgramAndItsGroupAtOnce) {
    using namespace std::chrono_literals;
    SandboxDir dir;
    const std::string pids = dir.str() + "/pids";
    // The program and a background child of its own, both far longer than any bound below.
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "sleep 300 & echo $$ $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", "sh", pids};
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked;
    std::jthread stopper([&] {
        EXPECT_TRUE(test::waitFor([&] { return std::filesystem::exists(pids); }, 20s));
        asked = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    const auto result = os::RunConsoleProgram(argv, stop.get_token());
    const auto back = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_LT(back - asked, 5s);
    const std::string both = ReadFileBytes(pids);
    const auto blank = both.find(' ');
    ASSERT_NE(blank, std::string::npos) << both;
    const pid_t program = std::stoi(both.substr(0, blank));
    const pid_t background = std::stoi(both.substr(blank + 1));
    EXPECT_TRUE(test::ProcessGone(program));
    // Killed with the group; reaped by whoever inherits it, soon.
    EXPECT_TRUE(test::waitFor([&] { return test::ProcessGone(background); }, 10s));
}

TEST(RunConsoleProgram, StopAskedBeforeTheStartStartsNothing) {
    SandboxDir dir;
    const std::string file = dir.str() + "/ran";
    std::stop_source stop;
    stop.request_stop();
    const auto result = os::RunConsoleProgram(EchoInto("x", file), stop.get_token());
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The program gets the open file as its descriptor 3: it writes into that file even when the
// file's name now leads somewhere else.
TEST(RunConsoleProgram, DescriptorThreeIsTheOpenFileWhateverItsNameLeadsTo) {
    SandboxDir dir;
    SandboxDir outside;
    const std::string mine = dir.str() + "/mine";
    const std::string elsewhere = outside.str() + "/elsewhere";
    WriteFileBytes(elsewhere, "untouched");
    const int fd = ::open(mine.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The name is taken by a link after the file was opened.
    std::filesystem::remove(mine);
    std::filesystem::create_symlink(elsewhere, mine);
    const auto result = os::RunConsoleProgram({"/bin/sh", "-c", "printf written > /proc/self/fd/3"}, {}, fd);
    EXPECT_EQ(result.exitCode, 0);
    char buffer[16] = {};
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 7);
    EXPECT_EQ(std::string(buffer), "written");
    ::close(fd);
    EXPECT_EQ(ReadFileBytes(elsewhere), "untouched");
}

TEST(RunProgram, WaitingRunEndsBeforeReturning) {
    SandboxDir dir;
    const std::string file = dir.str() + "/waited.txt";
    ASSERT_TRUE(os::RunProgram({"/bin/sh", "-c", "sleep 0.2; printf done > \"$1\"", "sh", file}, true));
    EXPECT_EQ(ReadFileBytes(file), "done");
}

TEST(RunProgram, DetachedRunStartsInItsOwnSession) {
    SandboxDir dir;
    const std::string file = dir.str() + "/session.txt";
    // Writes its own pid and its session id; a session leader has both equal.
    ASSERT_TRUE(os::RunProgram({"/bin/sh", "-c",
                                "s=$(cut -d' ' -f6 /proc/$$/stat); printf '%s %s' $$ $s > \"$1.tmp\"; "
                                "mv \"$1.tmp\" \"$1\"",
                                "sh", file},
                               false));
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(file); }, std::chrono::seconds(20)));
    const std::string ids = ReadFileBytes(file);
    const auto blank = ids.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(ids.substr(0, blank), ids.substr(blank + 1));
}

TEST(RunProgram, MissingProgramIsReported) {
    EXPECT_FALSE(os::RunProgram({"/nonexistent/sonavo-new"}, false));
    EXPECT_FALSE(os::RunProgram({"/nonexistent/sonavo-new"}, true));
}
