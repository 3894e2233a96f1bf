// `sonavo-cli update` as a user runs it, against the update server on sonavo-sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/program_run.h"
#include "update_fixture.h"

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using CliRun = ProgramRun;

class UpdateCommandTest : public UpdateServerTest {
  protected:
    // Runs sonavo-cli update with the arguments; standard output and error captured in files.
    CliRun Run(std::vector<std::string> args) {
        // The subcommand goes in front, so callers pass only what follows it.
        args.insert(args.begin(), "update");
        return RunProgramCaptured(SONAVO_CLI_PATH, args, sandbox_.path());
    }
    std::vector<std::string> RunDirArgs() const { return {"--run-dir", RunDir().string()}; }
};

TEST_F(UpdateCommandTest, YesStoresAndVerifiesTheNewVersionWithoutStartingIt) {
    Publish("sonavo-2.0", NewVersionProgram());
    WriteIndex("2.0", "说明", "sonavo-2.0", FileAddress("sonavo-2.0"));
    // The launcher read back below lies in this folder, which is made before the command runs.
    std::filesystem::create_directories(Home() / "Desktop");
    auto args = RunDirArgs();
    args.push_back("--yes");
    const CliRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.0"), NewVersionProgram());
    // The leading line feed ties Exec to the start of a line, so a key such as TryExec does not
    // match. The closing quote is left out of the pattern, so what follows the path is not
    // checked.
    EXPECT_NE(ReadFileBytes(Home() / "Desktop" / kLauncherName)
                  .find("\nExec=\"" + (RunDir() / "sonavo-2.0").string()),
              std::string::npos);
    EXPECT_THAT(run.out, HasSubstr("版本v1.9\n"));
    EXPECT_THAT(run.out, HasSubstr("开始更新\n"));
    // 4000 bytes / 1024 = 3.90625.
    EXPECT_THAT(run.out, HasSubstr("已下载：3.90625kb/3.90625kb\r\n进度：100%\n"));
    EXPECT_THAT(run.out, HasSubstr("更新结束\n"));
    EXPECT_THAT(run.err, HasSubstr("发现新版本：v2.0，更新内容：\r\n说明"));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("抱歉")));
    // A started program could write its marker after the command has returned, so the test keeps
    // looking for half a second instead of once.
    EXPECT_FALSE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 500ms))
        << "never started by the command";
}

TEST_F(UpdateCommandTest, ExitStatusForEachEnding) {
    Publish("sonavo-2.0", NewVersionProgram());
    Publish("broken", NewVersionProgram(), true);
    Publish("exact80", NewVersionProgram(80));
    // Having nothing to do or declining ends with 0, a failed update with 1. The storing case must
    // stay last: nothing deletes sonavo-2.0 between rounds, so a case after it would find the file
    // and break its stored = false check.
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
        // Leaving out --yes is what makes the "declined" case.
        if (c.yes) args.push_back("--yes");
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ(std::filesystem::exists(RunDir() / "sonavo-2.0"), c.stored) << c.what;
        // This is where "../sonavo-2.0" would land if the name were joined to the run directory as
        // it stands.
        EXPECT_FALSE(std::filesystem::exists(RunDir().parent_path() / "sonavo-2.0")) << c.what;
        if (c.status == 1) {
            EXPECT_THAT(run.out, HasSubstr(kFailureText)) << c.what;
        }
    }
    // No index at all: nothing offered.
    std::filesystem::remove(StaticDir() / "sonavo" / "index.json");
    // A missing index ends with 0, unlike a missing program file, which is a failure.
    EXPECT_EQ(Run(RunDirArgs()).status, 0);
}

TEST_F(UpdateCommandTest, BadCommandLines) {
    // An option without its value, one with an empty value, an unknown option and a stray word.
    // Status 2 keeps these apart from an update that failed.
    const std::vector<std::vector<std::string>> bad = {{"--run-dir"}, {"--run-dir="}, {"--force"}, {"extra"}};
    for (const auto& args : bad) {
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(run.err, HasSubstr("usage: sonavo-cli update")) << ::testing::PrintToString(args);
    }
    // Help that was asked for goes to standard output with status 0, while the usage text after a
    // bad command line goes to standard error.
    const CliRun help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--yes"));
}

} // namespace
} // namespace sonavo::test
