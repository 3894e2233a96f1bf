// The progress line of sonavo-cli: drawn on standard error while it is a terminal and cleared
// before the log goes on, so the log itself stays exactly as without it; nothing extra when
// standard error is a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/program_run.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kClearLine = "\r\033[K";

struct TerminalRun {
    int status = -1;
    std::string out;      // standard output (a file)
    std::string terminal; // what reached the terminal on standard error
};

// Runs sonavo-cli with standard error on a new pseudo-terminal, reading it until the program
// has ended (bounded). With bothOnTerminal, standard output goes there too, as in a shell.
TerminalRun RunWithErrorOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                                   bool bothOnTerminal = false) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string slavePath = ::ptsname(master);
    const std::string outPath = (scratch / "stdout").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, slavePath.c_str(), O_RDWR | O_NOCTTY, 0);
    if (bothOnTerminal)
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = SpawnWithFileActions(SONAVO_CLI_PATH, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
        ::close(master);
        return run;
    }

    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{master, POLLIN, 0};
        if (::poll(&readable, 1, 100) > 0 && (readable.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) run.terminal.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (ended) break; // ended, and nothing more to read
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    if (ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (!bothOnTerminal) run.out = ReadFileBytes(scratch / "stdout");
    return run;
}

TEST(TerminalProgressTest, ALineOnTheTerminalThatNeverEntersTheLog) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
      [{"trackId":"7001","title":"一","size":900000},{"trackId":"7002","title":"二","size":900000}]]}]})";
    options.rateBytesPerSecond = 1000000; // long enough for several redraws
    SimServer sim(options);
    sim.useAsPlatform();
    SandboxDir runDir, scratch, plainScratch;
    const std::vector<std::string> args = {
        "album",       "https://" + sim.host() + "/yinyue/777/", "1", "1", "--run-dir", runDir.str(),
        "--redownload"};

    const TerminalRun onTerminal = RunWithErrorOnTerminal(args, scratch.path());
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.terminal;
    EXPECT_THAT(onTerminal.terminal, HasSubstr(std::string(kClearLine) + "已完成 "));
    EXPECT_THAT(onTerminal.terminal, HasSubstr("/2  "));
    EXPECT_THAT(onTerminal.terminal, HasSubstr("/s"));
    // Cleared at the end: what follows the last progress line is its clearing.
    const std::size_t lastLine = onTerminal.terminal.rfind("已完成 ");
    ASSERT_NE(lastLine, std::string::npos);
    EXPECT_THAT(onTerminal.terminal.substr(lastLine), HasSubstr(kClearLine));

    const ProgramRun plain = RunProgramCaptured(SONAVO_CLI_PATH, args, plainScratch.path());
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(onTerminal.out, plain.out) << "the log is the same with and without the progress line";
    EXPECT_THAT(plain.out, Not(HasSubstr("\033")));
    EXPECT_THAT(plain.err, Not(HasSubstr("已完成"))) << "no progress line into a file";
    EXPECT_THAT(plain.err, Not(HasSubstr("\033")));

    // Log and progress on one terminal: every log line starts on a line of its own, the
    // progress line cleared before it.
    SandboxDir sharedScratch;
    const TerminalRun shared = RunWithErrorOnTerminal(args, sharedScratch.path(), true);
    ASSERT_EQ(shared.status, 0) << shared.terminal;
    for (const char* start : {"下载地址：", "yinyue1.", "yinyue2.", " 下载完成."}) {
        const std::size_t at = shared.terminal.find(start);
        ASSERT_NE(at, std::string::npos) << start;
        const std::size_t lineStart = shared.terminal.rfind('\n', at);
        const std::string before =
            shared.terminal.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at - (lineStart + 1));
        EXPECT_TRUE(before.empty() || before.ends_with(kClearLine))
            << start << " follows \"" << before << "\"";
    }
}

} // namespace
} // namespace sonavo::test
