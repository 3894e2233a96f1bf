// The segmented downloader against the simulator: ranges, block bounds, concurrency, control
// operations, faulty replies and the file lock, on real threads and a real server.
#include "net/segmented_downloader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/raw_http_listener.h"
#include "net/retry_policy.h"
#include "os/file_lock.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::net {
namespace {

using namespace std::chrono_literals;
using test::SandboxDir;
using test::SimAudioBytes;
using test::SimOptions;
using test::SimServer;

constexpr std::int64_t kMiB = 1048576;
constexpr auto kDownloadTimeout = 60s;

struct Report {
    int task = 0;
    int event = 0;
    std::int64_t total = 0;
    std::int64_t done = 0;
};

// Collects what the downloader reports; the end report wakes the test.
class Reports {
  public:
    ProgressCallback callback() {
        return [this](int task, int event, std::int64_t total, std::int64_t done) {
            std::lock_guard guard(lock_);
            all_.push_back({task, event, total, done});
            if (event != 1) changed_.notify_all();
        };
    }

    // The end report, or nullopt when none came in time.
    std::optional<Report> waitForEnd(std::chrono::seconds timeout = kDownloadTimeout) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return endIndex() >= 0; });
        const int index = endIndex();
        if (index < 0) return std::nullopt;
        return all_[static_cast<std::size_t>(index)];
    }

    std::vector<Report> all() {
        std::lock_guard guard(lock_);
        return all_;
    }

    std::int64_t done() {
        std::lock_guard guard(lock_);
        return all_.empty() ? 0 : all_.back().done;
    }

  private:
    int endIndex() const {
        for (std::size_t i = 0; i < all_.size(); ++i)
            if (all_[i].event != 1) return static_cast<int>(i);
        return -1;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Report> all_;
};

// Plain HTTP, optionally with a rate limit per connection and a static folder.
SimOptions PlainHttp(std::int64_t rate = 0, const std::filesystem::path& staticDir = {}) {
    SimOptions options;
    options.http = true;
    options.rateBytesPerSecond = rate;
    options.staticDir = staticDir;
    return options;
}

std::string BlobPath(std::int64_t size) {
    return "/blob/" + std::to_string(size) + ".bin";
}

// Range header values of the GET requests for one blob, in the order they arrived.
std::vector<std::string> RangesOf(const SimServer& sim, std::int64_t size) {
    std::vector<std::string> ranges;
    for (const auto& request : sim.requests()) {
        if (request.method == "GET" && request.target.starts_with(BlobPath(size)) &&
            request.hasHeader("Range"))
            ranges.push_back(request.header("Range"));
    }
    return ranges;
}

// Range requests for one blob whose range starts at byte first.
int RequestsFrom(const SimServer& sim, std::int64_t size, std::int64_t first) {
    const std::string prefix = "bytes=" + std::to_string(first) + "-";
    const auto ranges = RangesOf(sim, size);
    return static_cast<int>(std::count_if(ranges.begin(), ranges.end(),
                                          [&](const std::string& r) { return r.starts_with(prefix); }));
}

// Retries with short waits, so that tests spend their time on the transfers.
RetryPolicy QuickRetries(int retries, std::chrono::milliseconds firstDelay = 20ms) {
    RetryPolicy policy;
    policy.retries = retries;
    policy.firstDelay = firstDelay;
    return policy;
}

bool FileReleased(const std::string& path) {
    return test::waitFor([&] { return !os::IsFileLocked(path); }, 10s);
}

// True when a descriptor of this process refers to the file.
bool OpenInThisProcess(const std::string& path) {
    const auto wanted = std::filesystem::canonical(path);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == wanted) return true;
    }
    return false;
}

class SegmentedDownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override { CreateSharedDownloader(); } // a fresh task list per test
    void TearDown() override { ReleaseSharedDownloader(); }

    std::string target(const std::string& name) const { return (sandbox.path() / name).string(); }

    SandboxDir sandbox;
    SegmentedDownloader downloader;
};

TEST_F(SegmentedDownloaderTest, ThreeBlocksGoOutAsThreeRangesAndArriveByteExact) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 3000000;
    std::string path = target("three.bin");
    Reports reports;

    const int task =
        downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3, reports.callback(), 1);
    ASSERT_EQ(task, 1);
    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    ASSERT_TRUE(FileReleased(path));

    auto ranges = RangesOf(sim, size);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151",
                                                "bytes=2097152-3145727"}));
    for (const auto& request : sim.requests()) {
        if (!request.hasHeader("Range")) continue;
        EXPECT_EQ(request.header("Accept-Language"), "zh-cn");
        EXPECT_EQ(request.header("User-Agent"),
                  "Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)");
    }
    EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));

    // The last chunk report and the end report both carry the full size.
    const auto all = reports.all();
    ASSERT_GE(all.size(), 2u);
    const Report& lastChunk = all[all.size() - 2];
    EXPECT_EQ(lastChunk.event, 1);
    EXPECT_EQ(lastChunk.done, size);
    EXPECT_EQ(lastChunk.total, size);
    EXPECT_EQ(end->task, task);
    EXPECT_EQ(end->event, 0);
    EXPECT_EQ(end->total, size);
    EXPECT_EQ(end->done, size);
}

struct BlockCase {
    std::int64_t size;
    int threadCount;
    std::vector<std::string> ranges;
};

TEST_F(SegmentedDownloaderTest, BlockCountFollowsTheSize) {
    const BlockCase cases[] = {
        {kMiB, 1, {"bytes=0-1048575"}},
        {kMiB, 3, {"bytes=0-1048575"}},
        {kMiB, 5, {"bytes=0-1048575"}},
        {2 * kMiB, 3, {"bytes=0-1048575", "bytes=1048576-2097151"}},
        {kMiB + 1, 5, {"bytes=0-1048575", "bytes=1048576-2097151"}},
        {1, 3, {"bytes=0-1048575"}},
    };
    SimServer sim(PlainHttp());
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", threads " + std::to_string(c.threadCount));
        sim.clearRequests();
        std::string path =
            target("block-" + std::to_string(c.size) + "-" + std::to_string(c.threadCount) + ".bin");
        Reports reports;
        ASSERT_GT(downloader.Start(sim.baseUrl() + BlobPath(c.size).substr(1), path, c.threadCount,
                                   reports.callback()),
                  0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0);
        auto ranges = RangesOf(sim, c.size);
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", c.size));
    }
}

TEST_F(SegmentedDownloaderTest, NeverMoreWorkersThanThreadCount) {
    // Slow connections keep the workers busy long enough to overlap.
    SimServer sim(PlainHttp(4 * kMiB));
    const std::int64_t size = 10 * kMiB;
    std::string path = target("ten.bin");

    // Each worker reports on its own thread, and reports of one task never overlap, so the
    // growth of `done` between two reports is the chunk of the reporting worker. A worker is in
    // flight from its first chunk until its block is complete.
    std::map<std::thread::id, std::int64_t> inFlight;
    std::int64_t lastDone = 0;
    std::size_t most = 0;
    Reports reports;
    auto record = reports.callback();
    const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3,
                                      [&](int number, int event, std::int64_t total, std::int64_t done) {
                                          if (event == 1) {
                                              const auto worker = std::this_thread::get_id();
                                              inFlight[worker] += done - lastDone;
                                              lastDone = done;
                                              most = std::max(most, inFlight.size());
                                              if (inFlight[worker] == kMiB) inFlight.erase(worker);
                                          }
                                          record(number, event, total, done);
                                      });
    ASSERT_GT(task, 0);
    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, 0);
    EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
    EXPECT_EQ(most, 3u);
}

// The target is made only once the size is known: a start that gets none leaves the file there
// as it was.
TEST_F(SegmentedDownloaderTest, NoContentLengthFailsStartAndLeavesTheFileAsItWas) {
    SimServer sim(PlainHttp());
    std::string path = target("nolength.bin");
    test::WriteFileBytes(path, "old contents");
    Reports reports;

    EXPECT_EQ(downloader.Start(sim.baseUrl() + "blob/5000.bin?fault=no-length", path, 3, reports.callback()),
              -1);
    EXPECT_EQ(test::ReadFileBytes(path), "old contents");
    EXPECT_FALSE(os::IsFileLocked(path));
    EXPECT_TRUE(reports.all().empty());
    // A failed start still takes its place in the task list.
    std::string next = target("next.bin");
    EXPECT_EQ(downloader.Start(sim.baseUrl() + "blob/10.bin", next, 1, reports.callback()), 2);
    ASSERT_TRUE(reports.waitForEnd());
}

TEST_F(SegmentedDownloaderTest, FolderTargetTakesTheNameFromTheAddress) {
    SandboxDir site;
    const std::string setup = SimAudioBytes("setup", 70000);
    test::WriteFileBytes(site.path() / "setup.zip", setup);
    SimServer sim(PlainHttp(0, site.path()));
    struct Case {
        std::string folder; // below the sandbox
        std::string url;    // below the simulator
        std::string name;
    };
    const Case cases[] = {
        {"with-slash/", "setup.zip?x=1", "setup.zip"},
        {"no-slash", "setup.zip?x=1", "setup.zip"},
        {"blobs/", "blob/2000.bin?v=2&w=x", "2000.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.url);
        std::filesystem::create_directories(sandbox.path() / c.folder);
        std::string path = target(c.folder);
        Reports reports;
        ASSERT_GT(downloader.Start(sim.baseUrl() + c.url, path, 3, reports.callback()), 0);
        std::string folder = target(c.folder);
        if (!folder.ends_with('/')) folder += '/';
        EXPECT_EQ(path, folder + c.name);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0);
    }
    EXPECT_TRUE(test::ReadFileBytes(sandbox.path() / "with-slash/setup.zip") == setup);
    EXPECT_TRUE(test::ReadFileBytes(sandbox.path() / "blobs/2000.bin") == SimAudioBytes("blob", 2000));
}

TEST(FileNameFromAddressTest, KeepsTheLastElementBeforeTheQuery) {
    SimServer sim(PlainHttp());
    struct Case {
        std::string url;
        std::string name;
    };
    const Case cases[] = {
        {sim.baseUrl() + "blob/100.bin", "100.bin"},
        {sim.baseUrl() + "blob/100.bin?a=1?b=2", "100.bin"},
        {sim.baseUrl() + "blob\\sub\\100.bin", "100.bin"},
        {sim.baseUrl(), ""},
        // No server at all: the address alone decides.
        {"http://127.0.0.1:1/files/tool.zip?x=1", "tool.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(FileNameFromAddress(c.url), c.name);
    }
}

TEST_F(SegmentedDownloaderTest, PauseHoldsAndResumeFinishesByteExact) {
    SimServer sim(PlainHttp(2 * kMiB));
    const std::int64_t size = 3 * kMiB + 12345;
    std::string path = target("paused.bin");
    Reports reports;
    auto record = reports.callback();
    std::atomic<bool> pausedOnce{false};
    // The first report pauses its own task from inside the callback, under the task's lock.
    const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 2,
                                      [&](int number, int event, std::int64_t total, std::int64_t done) {
                                          if (event == 1 && !pausedOnce.exchange(true))
                                              downloader.Pause(number);
                                          // Last: once the end is recorded the test may end.
                                          record(number, event, total, done);
                                      });
    ASSERT_GT(task, 0);
    ASSERT_TRUE(test::waitFor([&] { return pausedOnce.load(); }, 10s));
    // Workers finish at most their current chunk; after that nothing more arrives.
    std::this_thread::sleep_for(300ms);
    const std::int64_t held = reports.done();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reports.done(), held);
    EXPECT_LT(held, size);
    EXPECT_TRUE(os::IsFileLocked(path));

    downloader.Resume(task);
    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, 0);
    EXPECT_EQ(end->done, size);
    ASSERT_TRUE(FileReleased(path));
    EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
}

TEST_F(SegmentedDownloaderTest, StopEndsWithoutReportAndClosesTheFile) {
    SimServer sim(PlainHttp(kMiB));
    const std::int64_t size = 6 * kMiB;
    std::string path = target("stopped.bin");
    Reports reports;
    auto record = reports.callback();
    const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3,
                                      [&](int number, int event, std::int64_t total, std::int64_t done) {
                                          record(number, event, total, done);
                                          if (event == 1) downloader.Stop(number);
                                      });
    ASSERT_GT(task, 0);
    // The task lets the file go only after its final step, so no report can come after this.
    ASSERT_TRUE(test::waitFor([&] { return !reports.all().empty(); }, 10s));
    ASSERT_TRUE(FileReleased(path));
    EXPECT_TRUE(test::waitFor([&] { return !OpenInThisProcess(path); }, 10s));
    for (const auto& report : reports.all())
        EXPECT_EQ(report.event, 1);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
    EXPECT_LT(reports.done(), size);
    // An ended task ignores further control.
    downloader.Resume(task);
    downloader.Pause(task);
    downloader.Stop(-1);
    downloader.Pause(99);
    EXPECT_FALSE(os::IsFileLocked(path));
}

TEST_F(SegmentedDownloaderTest, OperationsOnAllTasksReachEveryRunningTask) {
    SimServer sim(PlainHttp(kMiB)); // about a second per block
    const std::int64_t size = 4 * kMiB + 77;
    const std::string url = sim.baseUrl() + BlobPath(size).substr(1);
    // A failed start takes entry 1; the operations of all tasks skip it.
    std::string failed = target("failed.bin");
    Reports none;
    ASSERT_EQ(downloader.Start(sim.baseUrl() + "blob/5000.bin?fault=no-length", failed, 1, none.callback()),
              -1);

    struct Running {
        std::string path;
        Reports reports;
        int task = 0;
    };
    const auto startTwo = [&](const std::string& stem, std::vector<std::unique_ptr<Running>>& tasks) {
        for (int i = 0; i < 2; ++i) {
            auto running = std::make_unique<Running>();
            running->path = target(stem + std::to_string(i) + ".bin");
            running->task = downloader.Start(url, running->path, 3, running->reports.callback());
            tasks.push_back(std::move(running));
        }
    };

    // PauseAll holds both downloads, ResumeAll lets both finish.
    std::vector<std::unique_ptr<Running>> paused;
    startTwo("paused", paused);
    ASSERT_EQ(paused[0]->task, 2);
    ASSERT_EQ(paused[1]->task, 3);
    ASSERT_TRUE(
        test::waitFor([&] { return paused[0]->reports.done() > 0 && paused[1]->reports.done() > 0; }, 10s));
    downloader.PauseAll();
    std::this_thread::sleep_for(300ms);
    const std::int64_t held[] = {paused[0]->reports.done(), paused[1]->reports.done()};
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(paused[i]->reports.done(), held[i]);
        EXPECT_LT(held[i], size);
    }
    downloader.ResumeAll();
    for (const auto& running : paused) {
        const auto end = running->reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0);
        ASSERT_TRUE(FileReleased(running->path));
        EXPECT_TRUE(test::ReadFileBytes(running->path) == SimAudioBytes("blob", size));
    }

    // StopAll ends both without a final report; the ended tasks above are skipped.
    std::vector<std::unique_ptr<Running>> stopped;
    startTwo("stopped", stopped);
    ASSERT_TRUE(
        test::waitFor([&] { return stopped[0]->reports.done() > 0 && stopped[1]->reports.done() > 0; }, 10s));
    downloader.StopAll();
    for (const auto& running : stopped) {
        ASSERT_TRUE(FileReleased(running->path));
        const auto all = running->reports.all();
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Report& r) { return r.event == 1; }));
        EXPECT_LT(running->reports.done(), size);
        EXPECT_EQ(std::filesystem::file_size(running->path), static_cast<std::uintmax_t>(size));
    }
    EXPECT_TRUE(none.all().empty());
}

// StopAndReset leaves the task running; a thread that reads the state between the two changes
// ends its block early. Whatever happens, a task only reports completion for a whole file.
TEST_F(SegmentedDownloaderTest, StopAndResetNeverPassesAShortFileAsComplete) {
    SimServer sim(PlainHttp(2 * kMiB));
    const std::int64_t size = 4 * kMiB + 5;
    struct Case {
        std::string name;
        bool fromOwnCallback; // under the task's lock: no thread can see the stopped state
    };
    const Case cases[] = {{"own callback", true}, {"other thread", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = target("reset.bin");
        Reports reports;
        auto record = reports.callback();
        std::atomic<int> resets{0};
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3,
                                          [&](int number, int event, std::int64_t total, std::int64_t done) {
                                              if (c.fromOwnCallback && event == 1 && resets < 20) {
                                                  ++resets;
                                                  downloader.StopAndReset(number);
                                              }
                                              // Last: once the end is recorded the test may end.
                                              record(number, event, total, done);
                                          });
        ASSERT_GT(task, 0);
        std::optional<Report> end;
        if (c.fromOwnCallback) {
            end = reports.waitForEnd();
        } else {
            // Reset over and over while the download runs (bounded).
            for (int i = 0; i < 20000 && !end; ++i) {
                downloader.StopAndReset(task);
                std::this_thread::sleep_for(100us);
                end = reports.waitForEnd(0s);
            }
            if (!end) end = reports.waitForEnd();
        }
        ASSERT_TRUE(end);
        ASSERT_TRUE(FileReleased(path));
        if (c.fromOwnCallback) {
            EXPECT_EQ(end->event, 0);
        }
        if (end->event == 0) {
            EXPECT_EQ(end->done, size);
            EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
        } else {
            EXPECT_EQ(end->event, -1);
            EXPECT_FALSE(SegmentedDownloader::FailureReason(task).empty());
        }
    }
}

// A pause that comes once every byte is written (from the task's own report, or from another
// thread that sees that report) has nothing left to hold: the task reports completion.
TEST_F(SegmentedDownloaderTest, PauseAfterTheLastChunkStillReportsCompletion) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 2 * kMiB + 17;
    struct Case {
        std::string name;
        bool fromOwnCallback;
    };
    const Case cases[] = {{"own callback", true}, {"other thread", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = target("paused-at-end.bin");
        Reports reports;
        auto record = reports.callback();
        std::atomic<bool> whole{false};
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3,
                                          [&](int number, int event, std::int64_t total, std::int64_t done) {
                                              if (event == 1 && done == total) {
                                                  if (c.fromOwnCallback) downloader.Pause(number);
                                                  whole = true;
                                              }
                                              record(number, event, total, done);
                                          });
        ASSERT_GT(task, 0);
        if (!c.fromOwnCallback) {
            ASSERT_TRUE(test::waitFor([&] { return whole.load(); }, kDownloadTimeout));
            downloader.Pause(task);
        }
        const auto end = reports.waitForEnd(20s); // no Resume comes
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0);
        EXPECT_EQ(end->done, size);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
    }
}

// A stop ends a block whose server has gone silent at once, not at the stall limit: the file is
// closed and let go within moments, and no report comes.
TEST_F(SegmentedDownloaderTest, StopEndsAStalledBlockAtOnce) {
    SimServer sim(PlainHttp()); // the stall lasts 30 s
    const std::int64_t size = 3 * kMiB;
    std::string path = target("stalled.bin");
    Reports reports;
    const int task =
        downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) + "?fault=stall&faultFrom=1048576", path, 3,
                         reports.callback());
    ASSERT_GT(task, 0);
    // Blocks 1 and 3 are whole and the stalled block has sent its first bytes.
    ASSERT_TRUE(test::waitFor([&] { return reports.done() > 2 * kMiB; }, 20s));
    downloader.Stop(task);
    EXPECT_TRUE(test::waitFor([&] { return !os::IsFileLocked(path); }, 10s));
    EXPECT_TRUE(test::waitFor([&] { return !OpenInThisProcess(path); }, 10s));
    const auto all = reports.all();
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Report& r) { return r.event == 1; }));
}

// With retries off, one faulty reply fails the task, whatever the kind of fault. A server that
// answers ranges with the whole file is no fault: the file comes over one connection.
TEST_F(SegmentedDownloaderTest, FaultyBlockRepliesFailTheTask) {
    SimServer sim(PlainHttp());
    downloader.SetRetryPolicy(QuickRetries(0));
    const std::int64_t size = 3 * kMiB + 500;
    struct Case {
        std::string fault;
        bool whole = false;
    };
    const Case cases[] = {
        {"reset&faultFrom=1048576"},              // connection reset in the middle of a block
        {"404&faultFrom=2097152"},                // one block is missing
        {"500&faultFrom=3145728"},                // the short last block fails on the server
        {"ignore-range&faultFrom=1048576", true}, // 200 with the whole file for a block
        {"ignore-range", true},                   // 200 for every block
        {"short-range&faultFrom=1048576"},        // the reply ends before the block does
        {"empty&faultFrom=2097152"},              // a block without a body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        std::string path = target("fault.bin");
        Reports reports;
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) + "?fault=" + c.fault,
                                          path, 3, reports.callback());
        ASSERT_GT(task, 0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        if (c.whole) {
            EXPECT_EQ(end->event, 0);
            ASSERT_TRUE(FileReleased(path));
            EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
            continue;
        }
        EXPECT_EQ(end->event, -1);
        EXPECT_EQ(end->total, 0);
        EXPECT_EQ(end->done, 0);
        EXPECT_FALSE(SegmentedDownloader::FailureReason(task).empty());
        ASSERT_TRUE(FileReleased(path));
        // Nothing was written outside the blocks: the file keeps its length.
        EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
        const auto all = reports.all();
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Report& r) { return r.event != 1; }), 1);
    }
}

TEST_F(SegmentedDownloaderTest, RunningTargetCannotBeRenamedUntilTheTaskEnds) {
    SimServer sim(PlainHttp(2 * kMiB));
    const std::int64_t size = 2 * kMiB;
    std::string path = target("archive.zip.tmp");
    const std::string renamed = target("archive.zip");
    Reports reports;
    ASSERT_GT(downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3, reports.callback()), 0);
    ASSERT_TRUE(test::waitFor([&] { return reports.done() > 0; }, 10s));
    EXPECT_FALSE(os::RenameUnlessLocked(path, renamed));
    EXPECT_TRUE(os::IsFileLocked(path));
    // A second download into the same file is refused and leaves the running one alone.
    std::string again = path;
    Reports other;
    EXPECT_EQ(downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), again, 1, other.callback()), -1);

    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, 0);
    // Bounded poll, as the encoder installer does it.
    EXPECT_TRUE(test::waitFor([&] { return os::RenameUnlessLocked(path, renamed); }, 10s));
    EXPECT_TRUE(test::ReadFileBytes(renamed) == SimAudioBytes("blob", size));
    EXPECT_TRUE(other.all().empty());
}

TEST_F(SegmentedDownloaderTest, ReleasingTheSharedInstanceLeavesRunningTasksAlone) {
    SimServer sim(PlainHttp(4 * kMiB));
    const std::int64_t size = 2 * kMiB + 3;
    std::string path = target("shared.bin");
    Reports reports;
    const int task =
        SharedDownloader().Start(sim.baseUrl() + BlobPath(size).substr(1), path, 3, reports.callback());
    ASSERT_EQ(task, 1);
    ASSERT_TRUE(test::waitFor([&] { return reports.done() > 0; }, 10s));
    ReleaseSharedDownloader();
    CreateSharedDownloader();
    // The new list does not know the old task: controlling number 1 must not reach it.
    SharedDownloader().Stop(task);
    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, 0);
    ASSERT_TRUE(FileReleased(path));
    EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
}

TEST_F(SegmentedDownloaderTest, FilesOfTwoGigabytesAndMoreKeepTheirSize) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 2147483648LL + 3 * kMiB + 7;
    std::string path = target("big.bin");
    Reports reports;
    auto record = reports.callback();
    const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1), path, 1,
                                      [&](int number, int event, std::int64_t total, std::int64_t done) {
                                          record(number, event, total, done);
                                          if (event == 1) downloader.Stop(number);
                                      });
    ASSERT_GT(task, 0);
    ASSERT_TRUE(test::waitFor([&] { return !reports.all().empty(); }, 10s));
    ASSERT_TRUE(FileReleased(path));
    EXPECT_EQ(reports.all().front().total, size);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(size));
}

TEST_F(SegmentedDownloaderTest, StartRefusesWhatCannotWork) {
    SimServer sim(PlainHttp());
    struct Case {
        std::string url;
        std::string target; // below the sandbox
        int threadCount;
        FailureKind kind;
        int httpStatus;
    };
    const Case cases[] = {
        {sim.baseUrl() + "blob/100.bin", "zero.bin", 0, FailureKind::Invalid, 0},
        {"http://127.0.0.1:1/blob/100.bin", "unreachable.bin", 3, FailureKind::Connect, 0},
        {sim.baseUrl() + "blob/100.bin", "missing-folder/x.bin", 3, FailureKind::FileSystem, 0},
        {sim.baseUrl(), "folder/", 3, FailureKind::Invalid, 0}, // no file name in the address
        {"ftp://127.0.0.1:1/x.bin", "ftp.bin", 3, FailureKind::Invalid, 0},
        // The size of an error page is not the size of the file.
        {sim.baseUrl() + "blob/100.bin?fault=404", "missing.bin", 3, FailureKind::HttpStatus, 404},
        {sim.baseUrl() + "blob/100.bin?fault=500", "broken.bin", 3, FailureKind::HttpStatus, 500},
        {sim.baseUrl() + "blob/5000.bin?fault=no-length", "nolength.bin", 3, FailureKind::BadReply, 0},
    };
    std::filesystem::create_directories(sandbox.path() / "folder");
    // The passing failures (nothing listening, 500) are asked again before the start is refused.
    downloader.SetRetryPolicy(QuickRetries(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.target);
        std::string path = target(c.target);
        Reports reports;
        const Result<int> started = downloader.StartTask(c.url, path, c.threadCount, reports.callback());
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.failure().kind, c.kind) << started.failure().reason;
        EXPECT_EQ(started.failure().httpStatus, c.httpStatus);
        EXPECT_FALSE(started.failure().reason.empty());
        path = target(c.target);
        EXPECT_EQ(downloader.Start(c.url, path, c.threadCount, reports.callback()), -1);
        EXPECT_TRUE(reports.all().empty());
    }
    // Every refused start took its place in the list.
    std::string next = target("next.bin");
    EXPECT_EQ(*downloader.StartTask(sim.baseUrl() + "blob/10.bin", next, 1, {}),
              static_cast<int>(2 * std::size(cases) + 1));
}

// A block that fails for a passing reason is asked for again from its first missing byte, and
// the file comes out whole.
TEST_F(SegmentedDownloaderTest, TransientBlockFailureResumesWhereTheBlockStopped) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 3 * kMiB + 500;
    struct Case {
        std::string fault;
        std::int64_t resumedFrom; // the start of the second request; -1: past the block's start
    };
    const Case cases[] = {
        {"short-range&faultFrom=1048576", kMiB + kMiB / 2}, // half the block, then the end
        {"reset&faultFrom=1048576", -1},                    // part of the block, then a reset
        {"503&faultFrom=1048576&faultTimes=1", kMiB},       // nothing of the block, once
    };
    downloader.SetRetryPolicy(QuickRetries(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim.clearRequests();
        std::string path = target("resumed.bin");
        Reports reports;
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) + "?fault=" + c.fault,
                                          path, 3, reports.callback());
        ASSERT_GT(task, 0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0) << SegmentedDownloader::FailureReason(task);
        EXPECT_EQ(end->done, size) << "bytes counted once";
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));

        // Every block is asked for once from its start; the faulty one once more from where it
        // stopped, to the block's last byte.
        auto ranges = RangesOf(sim, size);
        std::sort(ranges.begin(), ranges.end());
        ASSERT_EQ(ranges.size(), 5u);
        const std::string faultyEnd = "-2097151";
        std::vector<std::string> retried = ranges;
        for (const char* blockStart :
             {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-4194303"}) {
            const auto found = std::find(retried.begin(), retried.end(), blockStart);
            ASSERT_NE(found, retried.end()) << blockStart;
            retried.erase(found);
        }
        ASSERT_EQ(retried.size(), 1u) << ::testing::PrintToString(ranges);
        if (c.resumedFrom >= 0) {
            EXPECT_EQ(retried[0], "bytes=" + std::to_string(c.resumedFrom) + faultyEnd);
        } else {
            EXPECT_TRUE(retried[0].ends_with(faultyEnd)) << retried[0];
            EXPECT_GT(std::stoll(retried[0].substr(6)), kMiB) << retried[0];
        }
    }
}

// A block that keeps failing is asked for once and then once per retry; the task's failure is
// the last one, with its kind.
TEST_F(SegmentedDownloaderTest, BlockThatKeepsFailingFailsTheTaskAfterItsRetries) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 3 * kMiB;
    for (const int retries : {0, 1, 3}) {
        SCOPED_TRACE("retries " + std::to_string(retries));
        sim.clearRequests();
        downloader.SetRetryPolicy(QuickRetries(retries));
        std::string path = target("failing.bin");
        Reports reports;
        const int task =
            downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) + "?fault=500&faultFrom=1048576", path,
                             3, reports.callback());
        ASSERT_GT(task, 0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, -1);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_EQ(RequestsFrom(sim, size, kMiB), retries + 1);
        const std::optional<Failure> failure = SegmentedDownloader::TaskFailure(task);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, FailureKind::HttpStatus);
        EXPECT_EQ(failure->httpStatus, 500);
        EXPECT_THAT(failure->reason, ::testing::HasSubstr("bytes 1048576-2097151"));
        EXPECT_THAT(failure->reason, ::testing::HasSubstr("500"));
        EXPECT_EQ(SegmentedDownloader::FailureReason(task), failure->reason);
    }
}

// Missing files, replies that do not fit the block: asking again would not help. (A 200 with the
// whole file is no such reply: FaultyBlockRepliesFailTheTask reads it over one connection.)
TEST_F(SegmentedDownloaderTest, PermanentBlockFailuresAreNotRetried) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 3 * kMiB;
    struct Case {
        std::string fault;
        FailureKind kind;
    };
    const Case cases[] = {
        {"404&faultFrom=1048576", FailureKind::HttpStatus},
        {"empty&faultFrom=1048576", FailureKind::BadReply},
    };
    // The default policy: 3 retries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim.clearRequests();
        std::string path = target("permanent.bin");
        Reports reports;
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) + "?fault=" + c.fault,
                                          path, 3, reports.callback());
        ASSERT_GT(task, 0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, -1);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_EQ(RequestsFrom(sim, size, kMiB), 1);
        const std::optional<Failure> failure = SegmentedDownloader::TaskFailure(task);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, c.kind) << failure->reason;
    }
}

// A control that comes while a block waits to be asked for again ends the wait at once: a stop
// ends the task without a report, a pause holds the block until the resume, and a resume or a
// StopAndReset asks for the block now.
TEST_F(SegmentedDownloaderTest, ControlEndsTheWaitBeforeARetry) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 3 * kMiB;
    const std::int64_t half = kMiB / 2;
    enum class Control { Stop, PauseThenResume, StopAndReset };
    struct Case {
        std::string name;
        Control control;
    };
    const Case cases[] = {
        {"stop", Control::Stop},
        {"pause, then resume", Control::PauseThenResume},
        {"stop and reset", Control::StopAndReset},
    };
    // Far longer than any bound below: only the control can end the wait in time.
    downloader.SetRetryPolicy(QuickRetries(3, 120s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearRequests();
        std::string path = target("waiting-" + std::to_string(&c - cases) + ".bin"); // one per case
        Reports reports;
        const int task = downloader.Start(sim.baseUrl() + BlobPath(size).substr(1) +
                                              "?fault=short-range&faultFrom=1048576",
                                          path, 3, reports.callback());
        ASSERT_GT(task, 0);
        // Blocks 1 and 3 are whole, block 2 has its first half and waits.
        ASSERT_TRUE(test::waitFor([&] { return reports.done() == size - half; }, 30s));
        const auto retried = [&] { return RequestsFrom(sim, size, kMiB + half); };
        switch (c.control) {
        case Control::Stop: {
            downloader.Stop(task);
            EXPECT_TRUE(test::waitFor([&] { return !os::IsFileLocked(path); }, 10s));
            const auto all = reports.all();
            EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Report& r) { return r.event == 1; }));
            EXPECT_EQ(retried(), 0);
            continue;
        }
        case Control::PauseThenResume:
            downloader.Pause(task);
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(retried(), 0) << "nothing is asked for while paused";
            EXPECT_TRUE(os::IsFileLocked(path));
            downloader.Resume(task);
            break;
        case Control::StopAndReset:
            downloader.StopAndReset(task);
            break;
        }
        const auto end = reports.waitForEnd(30s);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0) << SegmentedDownloader::FailureReason(task);
        EXPECT_EQ(retried(), 1);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
    }
}

// A server that is busy says how long to wait (Retry-After); the block is asked for again only
// then, not after the policy's own short wait.
TEST_F(SegmentedDownloaderTest, BusyServerIsAskedAgainAfterItsRetryAfter) {
    const std::int64_t size = 2 * kMiB + 10;
    const std::string file = SimAudioBytes("blob", size);
    struct Case {
        int status;
    };
    for (const Case c : {Case{503}, Case{429}}) {
        SCOPED_TRACE(c.status);
        std::mutex lock;
        std::vector<std::chrono::steady_clock::time_point> secondBlock; // when it was asked for
        test::RawHttpListener server([&](const test::RawRequest& request) -> std::string {
            const std::string range = request.headerLine("Range");
            if (range.empty()) return test::HttpReply(200, file); // the size query
            const auto dash = range.find('-');
            const std::int64_t first = std::stoll(range.substr(range.find('=') + 1));
            const std::int64_t last = std::min<std::int64_t>(std::stoll(range.substr(dash + 1)), size - 1);
            if (first == kMiB) {
                std::lock_guard guard(lock);
                secondBlock.push_back(std::chrono::steady_clock::now());
                if (secondBlock.size() == 1) return test::HttpReply(c.status, "busy", {"Retry-After: 1"});
            }
            return test::HttpReply(
                206, file.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)),
                {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(size)});
        });
        downloader.SetRetryPolicy(QuickRetries(3, 10ms));
        std::string path = target("busy.bin");
        Reports reports;
        const int task = downloader.Start(server.url("/busy.bin"), path, 2, reports.callback());
        ASSERT_GT(task, 0);
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0) << SegmentedDownloader::FailureReason(task);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(test::ReadFileBytes(path) == file);
        std::lock_guard guard(lock);
        ASSERT_EQ(secondBlock.size(), 2u);
        EXPECT_GE(secondBlock[1] - secondBlock[0], 950ms);
    }
}

// A server that ignores ranges serves a file of one block whole (200). When such a reply broke
// off, the next one starts again at byte 0: the bytes the block already has are passed over.
TEST_F(SegmentedDownloaderTest, WholeFileReplyAfterABreakFillsOnlyTheMissingBytes) {
    const std::int64_t size = 300000;
    const std::string file = SimAudioBytes("blob", size);
    std::atomic<int> fileRequests{0};
    test::RawHttpListener server([&](const test::RawRequest& request) -> std::string {
        if (request.headerLine("Range").empty()) return test::HttpReply(200, file); // the size query
        if (++fileRequests == 1) // the full length announced, a third sent
            return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                   "\r\nConnection: close\r\n\r\n" + file.substr(0, size / 3);
        return test::HttpReply(200, file);
    });
    downloader.SetRetryPolicy(QuickRetries(3));
    std::string path = target("one-block.bin");
    Reports reports;
    const int task = downloader.Start(server.url("/one-block.bin"), path, 3, reports.callback());
    ASSERT_GT(task, 0);
    const auto end = reports.waitForEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->event, 0) << SegmentedDownloader::FailureReason(task);
    EXPECT_EQ(end->done, size);
    EXPECT_EQ(fileRequests.load(), 2);
    ASSERT_TRUE(FileReleased(path));
    EXPECT_TRUE(test::ReadFileBytes(path) == file);
}

// The size query is the download's first request: a passing failure there is asked again as
// the policy says (after the server's Retry-After), and only a failure past the retries, or a
// lasting one, refuses the start.
TEST_F(SegmentedDownloaderTest, BusySizeQueryIsAskedAgainAsThePolicySays) {
    SimServer sim(PlainHttp());
    const std::int64_t size = 2 * kMiB + 3;
    struct Case {
        std::string fault; // the simulator counts faultTimes per address: each case has its own
        int retries;
        int sizeQueries;
        int refusedWith; // 0: the download starts and completes
    };
    const Case cases[] = {
        {"503&faultTimes=1&retryAfter=0&case=1", 3, 2, 0},
        {"429&faultTimes=2&retryAfter=0&case=2", 3, 3, 0},
        {"500&faultTimes=1&case=3", 1, 2, 0},
        {"503&faultTimes=1&retryAfter=0&case=4", 0, 1, 503},
        {"503&retryAfter=0&case=5", 2, 3, 503},
        {"404&faultTimes=1&case=6", 3, 1, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault + ", retries " + std::to_string(c.retries));
        sim.clearRequests();
        downloader.SetRetryPolicy(QuickRetries(c.retries));
        std::string path = target("queried.bin");
        Reports reports;
        const Result<int> started = downloader.StartTask(
            sim.baseUrl() + BlobPath(size).substr(1) + "?fault=" + c.fault, path, 2, reports.callback());
        int sizeQueries = 0;
        for (const auto& request : sim.requests())
            if (request.target.starts_with(BlobPath(size)) && !request.hasHeader("Range")) ++sizeQueries;
        EXPECT_EQ(sizeQueries, c.sizeQueries);
        if (c.refusedWith != 0) {
            ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.failure().kind, FailureKind::HttpStatus) << started.failure().reason;
            EXPECT_EQ(started.failure().httpStatus, c.refusedWith);
            EXPECT_TRUE(reports.all().empty());
            continue;
        }
        ASSERT_TRUE(started.ok()) << started.failure().reason;
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0) << SegmentedDownloader::FailureReason(*started);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
    }
}

// A stop ends the size query at once, whether the server keeps it waiting for its headers or
// asks for a long pause before the next try.
TEST_F(SegmentedDownloaderTest, StopEndsTheSizeQueryAndItsWait) {
    struct Case {
        const char* name;
        bool silent;
    };
    for (const Case c : {Case{"server silent", true}, Case{"server busy for a minute", false}}) {
        SCOPED_TRACE(c.name);
        test::RawHttpListener server([&](const test::RawRequest&) -> std::string {
            if (c.silent) return {};
            return test::HttpReply(503, "busy", {"Retry-After: 60"});
        });
        downloader.SetRetryPolicy(QuickRetries(3));
        std::stop_source stop;
        std::chrono::steady_clock::time_point asked;
        std::jthread stopper([&] {
            EXPECT_TRUE(test::waitFor([&] { return !server.requests().empty(); }, 10s));
            asked = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        std::string path = target("stopped-query.bin");
        Reports reports;
        const Result<int> started =
            downloader.StartTask(server.url("/file.bin"), path, 2, reports.callback(), 1, stop.get_token());
        const auto back = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.failure().kind, FailureKind::Stopped) << started.failure().reason;
        EXPECT_LT(back - asked, 5s);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(reports.all().empty());
    }
}

// Whatever stands at the target's name, the download writes a file of its own there: a link
// planted at it never carries a byte outside, nor makes a file there.
TEST_F(SegmentedDownloaderTest, TargetIsNeverWrittenThroughALink) {
    SimServer sim(PlainHttp());
    SandboxDir outside;
    const std::int64_t size = kMiB + 5;
    const auto victim = outside.path() / "victim";
    const auto absent = outside.path() / "absent";
    struct Case {
        const char* name;
        void (*plant)(const std::filesystem::path& at, const std::filesystem::path& victim,
                      const std::filesystem::path& absent);
    };
    const Case cases[] = {
        {"a link to a file outside", [](const auto& at, const auto& victim,
                                        const auto&) { std::filesystem::create_symlink(victim, at); }},
        {"a link to no file yet", [](const auto& at, const auto&,
                                     const auto& absent) { std::filesystem::create_symlink(absent, at); }},
        {"a fifo",
         [](const auto& at, const auto&, const auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFileBytes(victim, "outside bytes");
        std::string path = target("planted.bin");
        std::filesystem::remove(path);
        c.plant(path, victim, absent);
        Reports reports;
        const Result<int> started =
            downloader.StartTask(sim.baseUrl() + BlobPath(size).substr(1), path, 2, reports.callback());
        ASSERT_TRUE(started.ok()) << started.failure().reason;
        const auto end = reports.waitForEnd();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->event, 0);
        ASSERT_TRUE(FileReleased(path));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        EXPECT_TRUE(test::ReadFileBytes(path) == SimAudioBytes("blob", size));
        EXPECT_TRUE(test::ReadFileBytes(victim) == "outside bytes") << "written through the link";
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent)));
    }
}

} // namespace
} // namespace sonavo::net
