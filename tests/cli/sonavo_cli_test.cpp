// sonavo-cli as a user runs it: arguments, output streams and exit status, against sonavo-sim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/usage.h"
#include "support/program_run.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "version.h"

namespace sonavo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using CliRun = ProgramRun;

// Runs sonavo-cli with the arguments, standard output and error captured in files.
CliRun RunCli(const SandboxDir& scratch, const std::vector<std::string>& args) {
    return RunProgramCaptured(SONAVO_CLI_PATH, args, scratch.path());
}

const char* const kCatalogue = R"({
  "albums":[{"category":"qinggan","albumId":"16218431","pages":[
    [{"trackId":"392140083","title":"A/B: C?","size":20000}],
    [{"trackId":"392140084","title":"坏","size":20000,"fault":"404"}]]}],
  "tracks":[{"trackId":"452081022","title":"C?D","nickname":"A B","size":30000},
            {"trackId":"452081023","title":"Gone","nickname":"A B","size":30000,"fault":"500"}]})";

SimOptions CatalogueOptions() {
    SimOptions options;
    options.catalogueJson = kCatalogue;
    return options;
}

class SonavoCliTest : public ::testing::Test {
  protected:
    SonavoCliTest() : sim_(CatalogueOptions()) {
        sim_.useAsPlatform();
        setenv("SONAVO_RUN_DIR", runDir_.str().c_str(), 1);
    }
    std::string Url(const std::string& path) const { return "https://" + sim_.host() + "/" + path; }
    std::string Audio(const std::string& id) const { return sim_.baseUrl() + "audio/" + id + ".m4a"; }
    CliRun Run(const std::vector<std::string>& args) { return RunCli(scratch_, args); }

    SimServer sim_;
    SandboxDir runDir_;
    SandboxDir scratch_;
};

TEST_F(SonavoCliTest, TrackWritesTheLogAsUtf8AndTheBoxToStandardError) {
    const CliRun run = Run({"track", Url("keji/8125936/452081022")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "下载地址：" + Url("keji/8125936/452081022/") + "CD\r\n" + "|AB.CD.m4a" +
                           Audio("452081022") + "|下载中...\r\n" + " 下载完成\r\n");
    EXPECT_EQ(run.err, "下载完毕\n");
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "AB" / "CD.m4a"), SimAudioBytes("452081022", 30000));
}

// A retry line stands under the item it belongs to: a page's under that page's line, a track's
// audio query's before the track's own line, naming the track.
TEST_F(SonavoCliTest, RetryLinesStandUnderTheirItem) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"qinggan","albumId":"7","pageFaults":{"2":"503"},
      "pageFaultTimes":{"2":1},"pages":[[{"trackId":"701","title":"一","size":1000,"audio":"503","faultTimes":1}],
      [{"trackId":"702","title":"二","size":1000}]]}]})";
    SimServer sim(options);
    sim.useAsPlatform();
    const auto page = [&](const std::string& p) { return "https://" + sim.host() + "/qinggan/7/" + p; };
    const auto audio = [&](const std::string& id) { return sim.baseUrl() + "audio/" + id + ".m4a"; };
    const CliRun run = Run({"album", page(""), "1", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "下载地址：" + page("p1/") + "\r\n" + "qinggan1.一 HTTP 503，1秒后重试(1/3)...\r\n" +
                           "qinggan1.一" + audio("701") + "下载中...\r\n 下载完成.\r\n" + "下载地址：" +
                           page("p2/") + "\r\n HTTP 503，1秒后重试(1/3)...\r\n" + "qinggan1.二" +
                           audio("702") + "下载中...\r\n 下载完成.\r\n");
    EXPECT_EQ(run.err, "下载完毕\n");
}

TEST_F(SonavoCliTest, AlbumWithAFailedTrackExitsWithOne) {
    const CliRun run = Run({"album", Url("qinggan/16218431"), "1", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "下载地址：" + Url("qinggan/16218431/p1/") + "\r\n" + "qinggan1.AB-C" +
                           Audio("392140083") + "下载中...\r\n" + " 下载完成.\r\n" + "下载地址：" +
                           Url("qinggan/16218431/p2/") + "\r\n" + "qinggan1.坏" + Audio("392140084") +
                           "下载中...\r\n" + " 下载失败（HTTP 404）.\r\n");
    EXPECT_EQ(run.err, "下载完毕\n");
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "qinggan" / "1.AB-C.m4a"), SimAudioBytes("392140083", 20000));
    EXPECT_FALSE(std::filesystem::exists(runDir_.path() / "qinggan" / "1.坏.m4a"));
}

// The arguments go into the boxes as given, so the jobs' own checks and reading apply.
TEST_F(SonavoCliTest, ExitStatusFollowsTheJobAndTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errStart; // start of standard error
        bool outEmpty;
    };
    const std::vector<Case> cases = {
        {{"track", Url("keji/8125936/452081023")}, 1, "下载完毕\n", false},
        {{"track", ""}, 2, "请输入Sonavo网地址\n", true},
        {{"track", "https://example.org/keji/1/2"}, 2, "请输入Sonavo网地址\n", true},
        {{"album", Url("qinggan/16218431/"), "", "1"}, 2, "页码不能不填\n", true},
        {{"album", "qinggan", "1", "1"}, 2, "请输入Sonavo网专辑地址\n", true},
        // A negative page number is the job's to refuse, not an unknown option.
        {{"album", Url("qinggan/16218431/"), "-1", "x"}, 2, "页码不能小于0\n", true},
        // Pages 3 to 1 ask for nothing: the log says that nothing was found.
        {{"album", Url("qinggan/16218431/"), "3", "1"}, 0, "下载完毕\n", false},
        {{}, 2, "usage: sonavo-cli", true},
        {{"download"}, 2, "sonavo-cli: unknown command download", true},
        {{"album", Url("qinggan/16218431/"), "1"}, 2, "sonavo-cli: album needs ADDRESS FIRST LAST", true},
        {{"track"}, 2, "sonavo-cli: track needs ADDRESS", true},
        {{"track", "a", "b"}, 2, "sonavo-cli: track needs ADDRESS", true},
        {{"track", Url("keji/8125936/452081022"), "--bogus"}, 2, "sonavo-cli: unknown option --bogus", true},
        {{"track", Url("keji/8125936/452081022"), "--retries=0", "--redownload"}, 0, "下载完毕\n", false},
        {{"album", Url("qinggan/16218431/"), "1", "1", "--jobs", "8", "--retries", "100"},
         0,
         "下载完毕\n",
         false},
        {{"track", Url("keji/8125936/452081022"), "--retries"},
         2,
         "sonavo-cli: --retries needs a number",
         true},
        {{"track", Url("keji/8125936/452081022"), "--retries", "-1"},
         2,
         "sonavo-cli: --retries needs a whole number from 0 to 100",
         true},
        {{"track", Url("keji/8125936/452081022"), "--retries=101"},
         2,
         "sonavo-cli: --retries needs a whole number from 0 to 100",
         true},
        {{"album", Url("qinggan/16218431/"), "1", "1", "--jobs", "0"},
         2,
         "sonavo-cli: --jobs needs a whole number from 1 to 8",
         true},
        {{"album", Url("qinggan/16218431/"), "1", "1", "--jobs=3x"},
         2,
         "sonavo-cli: --jobs needs a whole number from 1 to 8",
         true},
        {{"track", Url("keji/8125936/452081022"), "--jobs", "2"},
         2,
         "sonavo-cli: --jobs is an option of album",
         true},
        {{"track", Url("keji/8125936/452081022"), "--run-dir"},
         2,
         "sonavo-cli: --run-dir needs a folder",
         true},
        {{"track", Url("keji/8125936/452081022"), "--run-dir", ""},
         2,
         "sonavo-cli: --run-dir needs a folder",
         true},
        {{"track", "--run-dir=", Url("keji/8125936/452081022")},
         2,
         "sonavo-cli: --run-dir needs a folder",
         true},
        // After "--" a text that looks like an option is the address, refused by the job's check.
        {{"track", "--", "--mp3"}, 2, "请输入Sonavo网地址\n", true},
        {{"album", Url("qinggan/16218431/"), "1", "--", "--2"}, 0, "下载完毕\n", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args)
            line += "[" + a + "] ";
        SCOPED_TRACE(line);
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(run.err, StartsWith(c.errStart));
        EXPECT_EQ(run.out.empty(), c.outEmpty) << run.out;
    }
}

TEST_F(SonavoCliTest, HelpGoesToStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{"--help"}, "album ADDRESS FIRST LAST"},
        {{"album", "--help"}, "usage: sonavo-cli album ADDRESS FIRST LAST"},
        {{"track", "x", "--help"}, "usage: sonavo-cli track ADDRESS"},
        {{"update", "--help"}, "usage: sonavo-cli update"},
        {{"fetch", "--help", "--connections=2"}, "usage: sonavo-cli fetch URL TARGET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr(c.mentions));
        EXPECT_THAT(run.err, IsEmpty());
    }
}

// Every command reports a wrong command line the same way: the fault, then its usage.
TEST_F(SonavoCliTest, UsageErrorsOfFetchAndUpdateNameTheFault) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
        std::string usage;
    };
    const std::string url = Url("blob/10.bin");
    const std::vector<Case> cases = {
        {{"fetch", url, "t", "--connections", "0"},
         "--connections needs a whole number from 1 to 64",
         std::string(cli::kFetchUsage)},
        {{"fetch", url, "t", "--retries="},
         "--retries needs a whole number from 0 to 100",
         std::string(cli::kFetchUsage)},
        {{"fetch", url, "t", "--fast"}, "unknown option --fast", std::string(cli::kFetchUsage)},
        {{"fetch", url, "t", "--run-dir", "d"},
         "--run-dir is an option of album, track and update",
         std::string(cli::kFetchUsage)},
        {{"fetch", url}, "fetch takes a URL and a TARGET", std::string(cli::kFetchUsage)},
        {{"fetch", "", "t"}, "the URL and the TARGET must not be empty", std::string(cli::kFetchUsage)},
        {{"update", "extra"}, "update takes no arguments", std::string(cli::kUpdateUsage)},
        {{"update", "--force"}, "unknown option --force", std::string(cli::kUpdateUsage)},
        {{"update", "--help", "--retries=3"},
         "--retries is an option of album, track and fetch",
         std::string(cli::kUpdateUsage)},
        {{"album", url, "1", "1", "--yes"}, "--yes is an option of update", cli::JobUsage(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "sonavo-cli: " + c.message + "\n\n" + c.usage);
        EXPECT_THAT(run.out, IsEmpty());
    }
}

// The name and the build's version, as the window's caption and the update check know them.
TEST_F(SonavoCliTest, VersionGoesToStandardOutput) {
    EXPECT_THAT(kCurrentVersion, MatchesRegex("[0-9]+(\\.[0-9]+)+"));
    const CliRun run = Run({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("Sonavo下载助手 ") + kCurrentVersion + "\n");
    EXPECT_THAT(run.err, IsEmpty());
}

TEST_F(SonavoCliTest, RunDirOptionWinsOverTheEnvironment) {
    SandboxDir other;
    const std::string relative = std::filesystem::relative(other.path() / "nested").string();
    struct Case {
        std::vector<std::string> options;
        std::filesystem::path expectedFile;
    };
    const std::vector<Case> cases = {
        {{}, runDir_.path() / "AB" / "CD.m4a"},
        {{"--run-dir", other.str()}, other.path() / "AB" / "CD.m4a"},
        {{"--run-dir=" + other.str() + "/deeper/"}, other.path() / "deeper" / "AB" / "CD.m4a"},
        {{"--run-dir", relative}, other.path() / "nested" / "AB" / "CD.m4a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedFile.string());
        std::vector<std::string> args = {"track"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(Url("keji/8125936/452081022"));
        const CliRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ReadFileBytes(c.expectedFile), SimAudioBytes("452081022", 30000));
        std::filesystem::remove(c.expectedFile);
    }
}

} // namespace
} // namespace sonavo::test
