// `sonavo-cli update` as a user runs it, against the update server on sonavo-sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "update_fixture.h"

extern char** environ;

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct CliRun {
    int status = -1;
    std::string out, err;
};

class UpdateCommandTest : public UpdateServerTest {
  protected:
    // Runs sonavo-cli update with the arguments; standard output and error captured in files.
    CliRun Run(std::vector<std::string> args) {
        const std::string outPath = (sandbox_.path() / "stdout").string();
        const std::string errPath = (sandbox_.path() / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        args.insert(args.begin(), {SONAVO_CLI_PATH, "update"});
        std::vector<char*> pointers;
        for (std::string& arg : args)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_t pid = -1;
        CliRun run;
        const int rc = posix_spawn(&pid, SONAVO_CLI_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return run;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.out = ReadFileBytes(outPath);
        run.err = ReadFileBytes(errPath);
        return run;
    }
    std::vector<std::string> RunDirArgs() const { return {"--run-dir", RunDir().string()}; }
};

TEST_F(UpdateCommandTest, YesStoresAndVerifiesTheNewVersionWithoutStartingIt) {
    Publish("sonavo-2.0", NewVersionProgram());
    WriteIndex("2.0", "说明", "sonavo-2.0", FileAddress("sonavo-2.0"));
    std::filesystem::create_directories(Home() / "Desktop");
    auto args = RunDirArgs();
    args.push_back("--yes");
    const CliRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.0"), NewVersionProgram());
    EXPECT_NE(ReadFileBytes(Home() / "Desktop" / kLauncherName).find("\nExec=\"" + (RunDir() / "sonavo-2.0").string()),
              std::string::npos);
    EXPECT_THAT(run.out, HasSubstr("版本v1.9\n"));
    EXPECT_THAT(run.out, HasSubstr("开始更新\n"));
    EXPECT_THAT(run.out, HasSubstr("已下载：3.90625kb/3.90625kb\r\n进度：100%\n"));
    EXPECT_THAT(run.out, HasSubstr("更新结束\n"));
    EXPECT_THAT(run.err, HasSubstr("发现新版本：v2.0，更新内容：\r\n说明"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("抱歉")));
    EXPECT_FALSE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 500ms))
        << "never started by the command";
}

TEST_F(UpdateCommandTest, ExitStatusForEachEnding) {
    Publish("sonavo-2.0", NewVersionProgram());
    Publish("broken", NewVersionProgram(), true);
    Publish("exact80", NewVersionProgram(80));
    const struct {
        const char* what;
        std::optional<std::string> version;
        std::string fileName;
        std::string addressName;
        bool yes;
        int status;
        bool stored;
    } cases[] = {
        {"same version", "1.9", "sonavo-2.0", "sonavo-2.0", true, 0, false},
        {"declined", "2.0", "sonavo-2.0", "sonavo-2.0", false, 0, false},
        {"tampered", "2.0", "sonavo-2.0", "broken", true, 1, false},
        {"missing on the server", "2.0", "sonavo-2.0", "gone", true, 1, false},
        {"unsafe name", "2.0", "../sonavo-2.0", "sonavo-2.0", true, 1, false},
        {"the smallest file taken, 80 bytes", "2.0", "sonavo-2.0", "exact80", true, 0, true},
    };
    for (const auto& c : cases) {
        WriteIndex(c.version, "说明", c.fileName, FileAddress(c.addressName));
        auto args = RunDirArgs();
        if (c.yes) args.push_back("--yes");
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ(std::filesystem::exists(RunDir() / "sonavo-2.0"), c.stored) << c.what;
        EXPECT_FALSE(std::filesystem::exists(sandbox_.path() / "sonavo-2.0")) << c.what;
        if (c.status == 1) {
            EXPECT_THAT(run.out, HasSubstr(kFailureText)) << c.what;
        }
    }
    // No index at all: nothing offered.
    std::filesystem::remove(StaticDir() / "sonavo" / "index.json");
    EXPECT_EQ(Run(RunDirArgs()).status, 0);
}

TEST_F(UpdateCommandTest, BadCommandLines) {
    const std::vector<std::vector<std::string>> bad = {{"--run-dir"}, {"--run-dir="}, {"--force"}, {"extra"}};
    for (const auto& args : bad) {
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(run.err, HasSubstr("usage: sonavo-cli update")) << ::testing::PrintToString(args);
    }
    const CliRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--yes"));
}

} // namespace
} // namespace sonavo::test
