// One job at a time in a run directory: a job started there while another runs is refused
// before it asks or writes anything, and the running one goes on undisturbed. A lock file left
// behind by an earlier run refuses nothing; where no lock can be had at all, no job runs.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "toolkit/worker_thread.h"

namespace sonavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// How long a held job waits to be let go before it goes on by itself.
constexpr auto kHoldBound = 60s;

// Four albums of one track and four single tracks, each with a folder of its own.
const char* const kCatalogue = R"({
  "albums":[
    {"category":"qinggan","albumId":"1001","pages":[[{"trackId":"5001","title":"晚安","size":40000}]]},
    {"category":"keji","albumId":"1002","pages":[[{"trackId":"5002","title":"早安","size":40000}]]},
    {"category":"lishi","albumId":"1003","pages":[[{"trackId":"5003","title":"午安","size":40000}]]},
    {"category":"yinyue","albumId":"1004","pages":[[{"trackId":"5004","title":"夜曲","size":40000}]]}],
  "tracks":[
    {"trackId":"6001","title":"甲曲","nickname":"甲","size":30000},
    {"trackId":"6002","title":"乙曲","nickname":"乙","size":30000},
    {"trackId":"6003","title":"丙曲","nickname":"丙","size":30000},
    {"trackId":"6004","title":"丁曲","nickname":"丁","size":30000}]})";

// A job of the catalogue: what it is started with and what it stores.
struct TrackJob {
    bool album;
    std::string address; // UTF-8 path after the host
    std::string id;      // the track it stores
    std::string folder;  // UTF-8, relative to the run directory
    std::string file;    // UTF-8, relative to the run directory
    int size;
};

const TrackJob kQinggan{true, "qinggan/1001", "5001", "qinggan", "qinggan/1.晚安.m4a", 40000};
const TrackJob kKeji{true, "keji/1002", "5002", "keji", "keji/1.早安.m4a", 40000};
const TrackJob kLishi{true, "lishi/1003", "5003", "lishi", "lishi/1.午安.m4a", 40000};
const TrackJob kYinyue{true, "yinyue/1004", "5004", "yinyue", "yinyue/1.夜曲.m4a", 40000};
const TrackJob kJia{false, "keji/1/6001", "6001", "甲", "甲/甲曲.m4a", 30000};
const TrackJob kYi{false, "keji/1/6002", "6002", "乙", "乙/乙曲.m4a", 30000};
const TrackJob kBing{false, "keji/1/6003", "6003", "丙", "丙/丙曲.m4a", 30000};
const TrackJob kDing{false, "keji/1/6004", "6004", "丁", "丁/丁曲.m4a", 30000};

// The log stream of a job that the test holds at its first line (the page's address: the job
// has taken the run directory, and asks for nothing more until it is let go).
class HeldLog : public std::streambuf {
  public:
    bool Reached() const {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        Hold();
        return n;
    }
    int_type overflow(int_type c) override {
        Hold();
        return traits_type::not_eof(c);
    }

  private:
    void Hold() {
        std::unique_lock lock(mutex_);
        if (reached_) return;
        reached_ = true;
        changed_.wait_for(lock, kHoldBound, [this] { return released_; });
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

// Lets the held job go at the end of the scope too, so that a failed check does not keep it
// waiting.
struct LetGoAtEnd {
    HeldLog& log;
    ~LetGoAtEnd() { log.Release(); }
};

// A job in a window of its own, on its own worker thread, held at its first log line. Shared
// with the thread, which may outlive a failed test.
struct HeldJob {
    HeldJob() : tk(MainWindowSpec(os::PlatformHost())), logStream(&log) {
        tk.SetLogStream(&logStream);
        tk.SetMessageStream(nullptr);
    }

    ConsoleToolkit tk;
    HeldLog log;
    std::ostream logStream;
    jobs::JobOutcome outcome; // written by the job's thread, read after it has ended
};

class RunDirectoryLockTest : public SimJobTest {
  protected:
    std::string Url(const TrackJob& job) const { return PageUrl(job.address); }

    // Starts the job and waits until it is held at its first line; nothing when it never got there.
    std::shared_ptr<HeldJob> StartHeld(const TrackJob& track, WorkerHandle& worker) {
        auto job = std::make_shared<HeldJob>();
        if (track.album) {
            job->tk.WriteText(MainControl(names::kAlbumBox), Url(track));
            job->tk.WriteText(MainControl(names::kFirstPageBox), "1");
            job->tk.WriteText(MainControl(names::kLastPageBox), "1");
        } else {
            job->tk.WriteText(MainControl(names::kTrackBox), Url(track));
        }
        const bool album = track.album;
        worker = StartWorkerThread([job, album] {
            job->outcome = album ? jobs::AlbumDownloadJob(job->tk) : jobs::SingleTrackDownloadJob(job->tk);
        });
        if (!worker || !waitFor([&] { return job->log.Reached(); }, 30s)) {
            job->log.Release();
            return nullptr;
        }
        return job;
    }

    JobRun Run(const TrackJob& track) {
        return track.album ? RunAlbum(Url(track), "1", "1") : RunTrack(Url(track));
    }

    // Every request that names the track's album or the track.
    std::vector<std::string> RequestsFor(const TrackJob& track) const {
        std::vector<std::string> found;
        const std::string album = track.album ? track.address.substr(track.address.find('/') + 1) : "";
        for (const SimRequest& request : sim().requests()) {
            if (request.target.find(track.id) != std::string::npos ||
                (!album.empty() && request.target.find("albumId=" + album) != std::string::npos))
                found.push_back(request.target);
        }
        return found;
    }

    std::string Record() const {
        std::error_code missing;
        return std::filesystem::exists(RunPath("data/stored_tracks.txt"), missing)
                   ? ReadFileBytes(RunPath("data/stored_tracks.txt"))
                   : std::string();
    }

    // The second job was turned away as the jobs turn away bad input, and left no trace.
    void ExpectRefusedWithoutATrace(const JobRun& run, const TrackJob& track) {
        ASSERT_TRUE(run.ended);
        EXPECT_TRUE(run.outcome.refused);
        EXPECT_EQ(run.outcome.stored + run.outcome.failed + run.outcome.skipped, 0);
        ASSERT_EQ(run.messages.size(), 1u);
        EXPECT_EQ(Utf8(run.messages[0].text), "另一个下载任务正在使用这个文件夹");
        EXPECT_EQ(run.messages[0].owner, "");
        EXPECT_EQ(run.messages[0].buttons, kOk);
        EXPECT_EQ(run.log, "");
        EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
        EXPECT_THAT(RequestsFor(track), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(RunPath(track.folder)));
        EXPECT_THAT(Record(), Not(HasSubstr(track.id + "\t")));
    }

    // The held job, let go, ends as if it had been alone.
    void ExpectStoredAfterRelease(HeldJob& job, const WorkerHandle& worker, const TrackJob& track) {
        job.log.Release();
        ASSERT_TRUE(worker.WaitFor(kJobLimit)) << "the first job did not end";
        EXPECT_FALSE(job.outcome.refused);
        EXPECT_EQ(job.outcome.stored, 1);
        EXPECT_EQ(job.outcome.failed, 0);
        const std::vector<ConsoleToolkit::MessageRecord> messages = job.tk.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(Utf8(messages[0].text), "下载完毕");
        EXPECT_THAT(Utf8(job.tk.ReadText(MainControl(names::kLogBox))), HasSubstr(" 下载完成"));
        EXPECT_EQ(ReadFileBytes(RunPath(track.file)), SimAudioBytes(track.id, track.size));
        EXPECT_THAT(Record(), HasSubstr(track.id + "\t"));
    }
};

TEST_F(RunDirectoryLockTest, ASecondJobInTheSameRunDirectoryIsRefusedAndTheFirstGoesOn) {
    StartSim(kCatalogue);
    struct Case {
        TrackJob first, second;
    };
    const Case cases[] = {
        {kQinggan, kKeji},
        {kLishi, kYi},
        {kJia, kYinyue},
        {kBing, kDing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.address + " running, " + c.second.address + " started");
        WorkerHandle worker;
        const std::shared_ptr<HeldJob> first = StartHeld(c.first, worker);
        ASSERT_TRUE(first) << "the first job never logged a line";
        const LetGoAtEnd letGo{first->log};

        const JobRun second = Run(c.second);
        ExpectRefusedWithoutATrace(second, c.second);
        ExpectStoredAfterRelease(*first, worker, c.first);

        // The first job let the run directory go when it ended.
        const JobRun again = Run(c.second);
        EXPECT_FALSE(again.outcome.refused);
        EXPECT_EQ(again.outcome.stored, 1);
        EXPECT_EQ(ReadFileBytes(RunPath(c.second.file)), SimAudioBytes(c.second.id, c.second.size));
    }
    std::vector<std::string> audio;
    for (const std::string& file : StoredFiles())
        if (file.ends_with(".m4a")) audio.push_back(file);
    EXPECT_THAT(audio,
                ElementsAre("keji/1.早安.m4a", "lishi/1.午安.m4a", "qinggan/1.晚安.m4a", "yinyue/1.夜曲.m4a",
                            "丁/丁曲.m4a", "丙/丙曲.m4a", "乙/乙曲.m4a", "甲/甲曲.m4a"));
}

// Whatever an earlier run left at the lock file's name, the next job runs, and holds the run
// directory as if the name had been free; what a link there leads to stays as it was.
TEST_F(RunDirectoryLockTest, WhatAnEarlierRunLeftAtTheLockRefusesNothing) {
    StartSim(kCatalogue);
    SandboxDir outside;
    const std::filesystem::path outsideFile = outside.path() / "kept";
    WriteFileBytes(outsideFile, "not ours");
    // Where the jobs keep their lock.
    const std::filesystem::path lockFile = RunPath("data/job.lock");
    struct Case {
        const char* name;
        void (*leave)(const std::filesystem::path& lock, const std::filesystem::path& outside);
    };
    const Case cases[] = {
        {"the file of a crashed run", [](const std::filesystem::path& lock,
                                         const std::filesystem::path&) { WriteFileBytes(lock, "4242\n"); }},
        {"a link to a file outside",
         [](const std::filesystem::path& lock, const std::filesystem::path& outside) {
             std::filesystem::create_symlink(outside, lock);
         }},
        {"a link to nothing",
         [](const std::filesystem::path& lock, const std::filesystem::path& outside) {
             std::filesystem::create_symlink(outside.parent_path() / "missing", lock);
         }},
        {"a fifo", [](const std::filesystem::path& lock,
                      const std::filesystem::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(RunPath("data"));
        std::filesystem::remove_all(RunPath(kQinggan.folder));
        std::filesystem::remove_all(RunPath(kJia.folder));
        std::filesystem::create_directories(RunPath("data"));
        c.leave(lockFile, outsideFile);

        WorkerHandle worker;
        const std::shared_ptr<HeldJob> first = StartHeld(kQinggan, worker);
        ASSERT_TRUE(first) << "the job never logged a line";
        const LetGoAtEnd letGo{first->log};
        ExpectRefusedWithoutATrace(Run(kJia), kJia);
        ExpectStoredAfterRelease(*first, worker, kQinggan);

        struct stat status {};
        ASSERT_EQ(::lstat(lockFile.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "the lock is a file of our own";
        EXPECT_EQ(ReadFileBytes(outsideFile), "not ours");
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "missing"));
    }
}

// A lock held by another process, the way a second program holds it: the child locks the file
// and keeps it until the parent lets it go (or dies).
class LockHeldByAnotherProcess {
  public:
    explicit LockHeldByAnotherProcess(const std::filesystem::path& lockFile) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        const std::string path = lockFile.string();
        // Between fork and _exit only calls that are safe in a child of a threaded process.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]); // else the child would hold its own release open
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char none;
            (void)!::read(release[0], &none, 1); // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = '0';
        held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
    }
    ~LockHeldByAnotherProcess() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LockHeldByAnotherProcess(const LockHeldByAnotherProcess&) = delete;
    LockHeldByAnotherProcess& operator=(const LockHeldByAnotherProcess&) = delete;
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// Where the run directory cannot be locked, or another process holds it, no job runs: each is
// refused with a box that names the cause, before it asks or writes anything, so two jobs never
// share the folder. Nothing outside the run directory is touched, and what stood in the way stays.
TEST_F(RunDirectoryLockTest, AJobThatCannotLockTheRunDirectoryDoesNotRun) {
    StartSim(kCatalogue);
    SandboxDir outside;
    const std::string runDir = RunDir().string();
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::string message; // UTF-8
    };
    const std::vector<Case> cases = {
        {"a folder at the lock file's name",
         [&] {
             std::filesystem::create_directories(RunPath("data/job.lock"));
             WriteFileBytes(RunPath("data/job.lock/kept"), "kept");
         },
         "无法锁定文件夹：" + runDir + "/data/job.lock（是一个文件夹）"},
        {"the data folder a link to another folder",
         [&] { std::filesystem::create_directory_symlink(outside.path(), RunPath("data")); },
         "无法锁定文件夹：" + runDir + "/data（是一个链接）"},
        {"the data folder a file", [&] { WriteFileBytes(RunPath("data"), "kept"); },
         "无法锁定文件夹：" + runDir + "/data（不是文件夹）"},
        {"the lock held by another process", [] {}, "另一个下载任务正在使用这个文件夹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(RunPath("data"));
        std::filesystem::create_directories(RunPath("data"));
        std::unique_ptr<LockHeldByAnotherProcess> otherProcess;
        if (c.message.starts_with("另一个")) {
            otherProcess = std::make_unique<LockHeldByAnotherProcess>(RunPath("data/job.lock"));
            ASSERT_TRUE(otherProcess->held());
        } else {
            std::filesystem::remove_all(RunPath("data"));
            c.leave();
        }
        const std::string before = Record();
        for (const TrackJob& job : {kQinggan, kJia}) {
            SCOPED_TRACE(job.address);
            sim().clearRequests();
            const JobRun run = Run(job);
            ASSERT_TRUE(run.ended);
            EXPECT_TRUE(run.outcome.refused);
            EXPECT_EQ(run.outcome.stored + run.outcome.failed + run.outcome.skipped, 0);
            ASSERT_EQ(run.messages.size(), 1u);
            EXPECT_EQ(Utf8(run.messages[0].text), c.message);
            EXPECT_EQ(run.messages[0].owner, "");
            EXPECT_EQ(run.log, "");
            EXPECT_EQ(run.captionAfter, "开始下载"_gbk);
            EXPECT_THAT(sim().requests(), IsEmpty());
            EXPECT_FALSE(std::filesystem::exists(RunPath(job.folder)));
        }
        EXPECT_EQ(Record(), before);
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()))
            << "nothing was made outside the run directory";
        if (std::filesystem::is_directory(RunPath("data/job.lock"))) {
            EXPECT_EQ(ReadFileBytes(RunPath("data/job.lock/kept")), "kept");
        }
        std::filesystem::remove_all(RunPath("data"));
    }
    // With the way clear, a job runs.
    std::filesystem::remove_all(RunPath("data"));
    const JobRun run = Run(kQinggan);
    EXPECT_FALSE(run.outcome.refused);
    EXPECT_EQ(run.outcome.stored, 1);
}

} // namespace
} // namespace sonavo::test
