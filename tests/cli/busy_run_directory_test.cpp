// Two sonavo-cli processes on one run directory: the one started while the other downloads is
// refused with exit status 2 before it asks or writes anything, and the running one finishes
// as if it had been alone. A run killed outright holds nothing for the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "support/program_run.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// How long a program may take to reach the moment the test acts on.
constexpr auto kReachBound = 60s;

// The long track comes at 500 kB/s: its album job is still downloading when the test stops it.
constexpr int kLongTrackSize = 3000000;

const char* const kCatalogue = R"({
  "albums":[
    {"category":"yinyue","albumId":"777","pages":[[{"trackId":"7001","title":"长曲","size":3000000}]]},
    {"category":"keji","albumId":"778","pages":[[{"trackId":"7101","title":"短曲","size":20000}]]}],
  "tracks":[{"trackId":"9001","title":"T","nickname":"N","size":20000}]})";

// Keeps a running program stopped while it lives and lets it go on at its end, so that it still
// holds the run directory while the test runs other commands, however slow the machine is.
class Paused {
  public:
    explicit Paused(pid_t pid) : pid_(pid) {
        int status = 0;
        paused_ =
            ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    ~Paused() {
        if (paused_) ::kill(pid_, SIGCONT);
    }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    // False when the program had ended before it could be stopped.
    bool paused() const { return paused_; }

  private:
    const pid_t pid_;
    bool paused_ = false;
};

class BusyRunDirectoryTest : public ::testing::Test {
  protected:
    BusyRunDirectoryTest() : sim_(Options()) { sim_.useAsPlatform(); }

    static SimOptions Options() {
        SimOptions options;
        options.catalogueJson = kCatalogue;
        options.rateBytesPerSecond = 500000;
        return options;
    }

    std::string Url(const std::string& path) const { return "https://" + sim_.host() + "/" + path; }
    std::vector<std::string> LongAlbum() const { return {"album", Url("yinyue/777/"), "1", "1"}; }
    std::vector<std::string> WithRunDir(std::vector<std::string> args) const {
        args.push_back("--run-dir");
        args.push_back(runDir_.str());
        return args;
    }
    pid_t Spawn(const std::vector<std::string>& args, const SandboxDir& capture) const {
        return SpawnProgram(SONAVO_CLI_PATH, WithRunDir(args), capture.path());
    }
    ProgramRun Run(const std::vector<std::string>& args, const SandboxDir& capture) const {
        return RunProgramCaptured(SONAVO_CLI_PATH, WithRunDir(args), capture.path());
    }

    int Requests(const std::string& target) const {
        int count = 0;
        for (const SimRequest& request : sim_.requests())
            if (request.target == target) ++count;
        return count;
    }
    std::vector<std::string> RequestsNaming(const std::string& id) const {
        std::vector<std::string> found;
        for (const SimRequest& request : sim_.requests())
            if (request.target.find(id) != std::string::npos) found.push_back(request.target);
        return found;
    }
    fs::path Partial() const { return runDir_.path() / "yinyue" / "1.长曲.m4a.part"; }
    bool PartialHasBytes(std::uintmax_t more) const {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(Partial(), error);
        return !error && size > more;
    }
    std::string Record() const {
        const fs::path record = runDir_.path() / "data" / "stored_tracks.txt";
        return fs::exists(record) ? ReadFileBytes(record) : std::string();
    }

    // A command started while the long album runs: refused, and nothing of it anywhere.
    void ExpectRefused(const std::vector<std::string>& args, const std::string& id, const fs::path& folder) {
        SandboxDir capture;
        const ProgramRun run = Run(args, capture);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "另一个下载任务正在使用这个文件夹\n");
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(RequestsNaming(id), IsEmpty());
        EXPECT_FALSE(fs::exists(runDir_.path() / folder));
        EXPECT_FALSE(fs::exists(runDir_.path() / "data" / "bin")) << "no encoder installation began";
        EXPECT_THAT(Record(), Not(HasSubstr(id + "\t")));
    }

    // The long album ended as if alone.
    void ExpectLongAlbumStored(const ProgramRun& run) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "下载完毕\n");
        EXPECT_THAT(run.out, HasSubstr("yinyue1.长曲"));
        EXPECT_THAT(run.out, HasSubstr(" 下载完成.\r\n"));
        EXPECT_EQ(ReadFileBytes(runDir_.path() / "yinyue" / "1.长曲.m4a"),
                  SimAudioBytes("7001", kLongTrackSize));
        EXPECT_FALSE(fs::exists(Partial()));
        EXPECT_THAT(Record(), HasSubstr("7001\t"));
    }

    SimServer sim_;
    SandboxDir runDir_;
};

TEST_F(BusyRunDirectoryTest, ACommandStartedWhileAnotherDownloadsThereIsRefused) {
    SandboxDir firstCapture;
    const pid_t first = Spawn(LongAlbum(), firstCapture);
    ASSERT_GT(first, 0);
    const bool downloading = waitFor([&] { return PartialHasBytes(0); }, kReachBound);
    if (!downloading) ::kill(first, SIGKILL);
    ASSERT_TRUE(downloading) << "the first album never got under way";

    struct Case {
        std::vector<std::string> args;
        std::string id;
        fs::path folder;
    };
    const std::vector<Case> cases = {
        {{"album", Url("keji/778/"), "1", "1"}, "7101", "keji"},
        {{"track", Url("keji/1/9001")}, "9001", "N"},
        {{"track", Url("keji/1/9001"), "--mp3"}, "9001", "N"},
    };
    {
        const Paused paused(first);
        ASSERT_TRUE(paused.paused()) << "the first album ended before the others were tried";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args.back() : ""));
            ExpectRefused(c.args, c.id, c.folder);
        }
    }

    ExpectLongAlbumStored(WaitForProgram(first, firstCapture.path()));
    EXPECT_EQ(Requests("/audio/7001.m4a"), 1) << "the first album's download was never disturbed";
}

// The lock file of a run killed in the middle is still there, but the next run takes the run
// directory at once, goes on from the partial file, and turns others away while it runs.
TEST_F(BusyRunDirectoryTest, ARunKilledOutrightHoldsNothing) {
    SandboxDir capture;
    const pid_t killed = Spawn(LongAlbum(), capture);
    ASSERT_GT(killed, 0);
    const bool reached = waitFor([&] { return PartialHasBytes(300000); }, kReachBound);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_TRUE(reached) << "the first album never got under way";
    EXPECT_TRUE(fs::exists(runDir_.path() / "data" / "job.lock"));

    const pid_t next = Spawn(LongAlbum(), capture);
    ASSERT_GT(next, 0);
    const bool resumed = waitFor([&] { return Requests("/audio/7001.m4a") >= 2; }, kReachBound);
    if (!resumed) ::kill(next, SIGKILL);
    ASSERT_TRUE(resumed) << "the next run never asked for the audio";
    {
        const Paused paused(next);
        ASSERT_TRUE(paused.paused()) << "the next run ended before the other was tried";
        ExpectRefused({"track", Url("keji/1/9001")}, "9001", "N");
    }

    ExpectLongAlbumStored(WaitForProgram(next, capture.path()));
}

// Where the run directory cannot be locked, every command that downloads into it is refused
// with exit status 2 and a line that names the cause; it asks and writes nothing, and nothing
// lands in the folder that a link at data leads to.
TEST_F(BusyRunDirectoryTest, ACommandThatCannotLockTheRunDirectoryIsRefused) {
    SandboxDir outside;
    const fs::path data = runDir_.path() / "data";
    struct Case {
        const char* name;
        void (*leave)(const fs::path& data, const fs::path& outside);
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a folder at the lock file's name",
         [](const fs::path& data, const fs::path&) { fs::create_directories(data / "job.lock"); },
         "无法锁定文件夹：" + (data / "job.lock").string() + "（是一个文件夹）\n"},
        {"the data folder a link to another folder",
         [](const fs::path& data, const fs::path& outside) { fs::create_directory_symlink(outside, data); },
         "无法锁定文件夹：" + data.string() + "（是一个链接）\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        c.leave(data, outside.path());
        for (const std::vector<std::string>& args :
             {LongAlbum(), {"track", Url("keji/1/9001")}, {"track", Url("keji/1/9001"), "--mp3"}}) {
            SCOPED_TRACE(args[0] + " " + args.back());
            SandboxDir capture;
            sim_.clearRequests();
            const ProgramRun run = Run(args, capture);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, c.err);
            EXPECT_EQ(run.out, "");
            EXPECT_THAT(sim_.requests(), IsEmpty());
            EXPECT_FALSE(fs::exists(runDir_.path() / "yinyue"));
            EXPECT_FALSE(fs::exists(runDir_.path() / "N"));
        }
        EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing was made outside the run directory";
    }
}

} // namespace
} // namespace sonavo::test
