// The owned segmented download: its connections and requests as the server sees them, its
// events and outcome, and how soon a stop ends it.
#include "net/segmented_download.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/block_plan.h"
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

std::string BlobPath(std::int64_t size) {
    return "/blob/" + std::to_string(size) + ".bin";
}

RetryPolicy QuickRetries(int retries) {
    RetryPolicy policy;
    policy.retries = retries;
    policy.firstDelay = 20ms;
    return policy;
}

// Every range a plan hands out, as one worker after another would take them.
std::vector<BlockRange> TakeAll(BlockPlan& plan, int workers, std::int64_t minBytes) {
    std::vector<BlockRange> ranges;
    for (int taken = 0; taken < 100000; ++taken) {
        const auto range = plan.Take(taken < workers, minBytes);
        if (!range) break;
        ranges.push_back(*range);
    }
    return ranges;
}

TEST(BlockPlanTest, RangesCoverTheFileInOrderFirstOneBlockPerWorkerThenLarger) {
    struct Case {
        std::int64_t size;
        int workers;
        std::int64_t minBytes;
        std::size_t mostRequests; // all workers together
    };
    const Case cases[] = {
        {1, 3, 0, 1},
        {kMiB, 3, 0, 1},
        {kMiB + 1, 3, 0, 2},
        {3000000, 3, 0, 3},
        {10 * kMiB, 3, 0, 10},
        {64 * kMiB, 3, 0, 30},
        {64 * kMiB, 3, 8 * kMiB, 16},
        {1024 * kMiB, 3, 0, 60},
        {1024 * kMiB, 1, 64 * kMiB, 30},
        {256 * kMiB + 7, 4, 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", workers " + std::to_string(c.workers) +
                     ", at least " + std::to_string(c.minBytes));
        BlockPlan plan(c.size, c.workers);
        const std::vector<BlockRange> ranges = TakeAll(plan, c.workers, c.minBytes);
        ASSERT_FALSE(ranges.empty());
        EXPECT_LE(ranges.size(), c.mostRequests);
        std::int64_t next = 0;
        std::int64_t left = plan.blockCount();
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const BlockRange& r = ranges[i];
            EXPECT_EQ(r.first, next) << "range " << i;
            EXPECT_EQ((r.last + 1) % kMiB, 0) << "ranges end at block ends, the last one too";
            EXPECT_EQ(r.length, std::min(r.last + 1, c.size) - r.first);
            const std::int64_t blocks = (r.last + 1 - r.first) / kMiB;
            if (i < static_cast<std::size_t>(c.workers)) {
                EXPECT_EQ(blocks, 1) << "a worker's first request";
            }
            // Never more than a fair share of what is left, so the workers end together.
            EXPECT_LE(blocks, std::max<std::int64_t>(1, (left + c.workers - 1) / c.workers)) << "range " << i;
            left -= blocks;
            next = r.last + 1;
        }
        EXPECT_EQ(left, 0);
        EXPECT_GE(next, c.size);
        EXPECT_FALSE(plan.Take(false, 0)) << "nothing after the end";
    }
}

// The requests of one download as the server logged them.
struct ServerView {
    std::set<std::uint64_t> rangeConnections; // the connections that carried range requests
    std::set<std::uint64_t> allConnections;
    int rangeRequests = 0;
};

ServerView ViewOf(const SimServer& sim, std::int64_t size) {
    ServerView view;
    for (const auto& request : sim.requests()) {
        if (!request.target.starts_with(BlobPath(size))) continue;
        view.allConnections.insert(request.connection);
        if (!request.hasHeader("Range")) continue;
        view.rangeConnections.insert(request.connection);
        ++view.rangeRequests;
    }
    return view;
}

class SegmentedDownloadTest : public ::testing::Test {
  protected:
    std::string target(const std::string& name) const { return (sandbox.path() / name).string(); }
    SandboxDir sandbox;
};

// Each worker asks for range after range over the one connection it opened, over plain HTTP and
// TLS alike, also when a range had to be asked for again; the size query is the one other
// connection. Events come as Started, chunks, then Done with the whole size.
TEST_F(SegmentedDownloadTest, EachWorkerKeepsOneConnectionForAllItsRanges) {
    const std::int64_t size = 24 * kMiB + 1000;
    struct Case {
        const char* name;
        bool http;
        std::string query;
    };
    const Case cases[] = {
        {"http", true, ""},
        {"https", false, ""},
        {"https, a busy reply to one range", false, "?fault=503&faultFrom=2097152&faultTimes=1&retryAfter=0"},
        {"http, a missing range", true, "?fault=404&faultFrom=1048576&faultTimes=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions options;
        options.http = c.http;
        SimServer sim(options);
        if (!c.http) ::setenv("SONAVO_CA_FILE", sim.caFile().c_str(), 1);
        const bool fails = c.query.find("404") != std::string::npos;

        std::mutex lock;
        std::vector<DownloadEvent> events;
        SegmentedDownloadRequest request;
        request.url = sim.baseUrl() + BlobPath(size).substr(1) + c.query;
        request.targetPath = target("kept.bin");
        request.connections = 3;
        request.retry = QuickRetries(3);
        SegmentedDownload download(request, [&](const DownloadEvent& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        });
        ASSERT_TRUE(download.Start().ok());
        const auto outcome = download.WaitForOutcome(kDownloadTimeout);
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(os::IsFileLocked(request.targetPath)) << "the outcome comes once the file is let go";

        const ServerView view = ViewOf(sim, size);
        EXPECT_LE(view.rangeConnections.size(), 3u);
        EXPECT_LE(view.allConnections.size(), 4u) << "the workers' connections and the size query's";
        std::lock_guard guard(lock);
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
        EXPECT_EQ(events.front().total, size);
        if (fails) {
            ASSERT_FALSE(outcome->ok());
            EXPECT_EQ(outcome->failure().kind, FailureKind::HttpStatus);
            EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Failed);
            ASSERT_TRUE(events.back().failure);
            EXPECT_EQ(events.back().failure->httpStatus, 404);
            continue;
        }
        ASSERT_TRUE(outcome->ok()) << outcome->failure().reason;
        EXPECT_EQ(**outcome, size);
        EXPECT_GT(view.rangeRequests, 3) << "several ranges per connection";
        EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Done);
        EXPECT_EQ(events.back().done, size);
        std::int64_t last = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
            EXPECT_GT(events[i].done, last);
            last = events[i].done;
        }
        EXPECT_EQ(last, size);
        EXPECT_TRUE(test::ReadFileBytes(request.targetPath) == SimAudioBytes("blob", size));
    }
    ::unsetenv("SONAVO_CA_FILE");
}

// Over a slow reply path (20 ms before every reply), requests grow: far fewer than one per block.
TEST_F(SegmentedDownloadTest, LatencyMakesRequestsLarger) {
    SimOptions options;
    options.http = true;
    options.latencyMs = 20;
    SimServer sim(options);
    const std::int64_t size = 48 * kMiB;
    SegmentedDownloadRequest request;
    request.url = sim.baseUrl() + BlobPath(size).substr(1);
    request.targetPath = target("grown.bin");
    request.connections = 3;
    SegmentedDownload download(request, {});
    ASSERT_TRUE(download.Start().ok());
    const auto outcome = download.WaitForOutcome(kDownloadTimeout);
    ASSERT_TRUE(outcome && outcome->ok());
    const ServerView view = ViewOf(sim, size);
    EXPECT_LE(view.rangeRequests, 24) << "48 blocks";
    EXPECT_TRUE(test::ReadFileBytes(request.targetPath) == SimAudioBytes("blob", size));
}

// A stop ends a range whose server has gone silent within a second, from Stop or from the
// stop token given at the start; the outcome says Stopped and no end event comes.
TEST_F(SegmentedDownloadTest, StopEndsASilentRangeWithinASecond) {
    SimOptions options;
    options.http = true; // the stall lasts 30 s
    SimServer sim(options);
    const std::int64_t size = 3 * kMiB;
    for (const bool byToken : {false, true}) {
        SCOPED_TRACE(byToken ? "stop token" : "Stop");
        std::mutex lock;
        std::vector<DownloadEvent> events;
        std::stop_source stop;
        SegmentedDownloadRequest request;
        request.url = sim.baseUrl() + BlobPath(size).substr(1) + "?fault=stall&faultFrom=1048576";
        request.targetPath = target("silent.bin");
        request.connections = 3;
        SegmentedDownload download(request, [&](const DownloadEvent& event) {
            std::lock_guard guard(lock);
            events.push_back(event);
        });
        ASSERT_TRUE(download.Start(stop.get_token()).ok());
        // Blocks 1 and 3 are whole and the silent block has sent its first bytes.
        ASSERT_TRUE(test::waitFor([&] { return download.done() > 2 * kMiB; }, 20s));
        const auto asked = std::chrono::steady_clock::now();
        if (byToken)
            stop.request_stop();
        else
            download.Stop();
        const auto outcome = download.WaitForOutcome(10s);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(outcome);
        EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(outcome->failure().kind, FailureKind::Stopped);
        EXPECT_FALSE(os::IsFileLocked(request.targetPath));
        std::lock_guard guard(lock);
        for (const DownloadEvent& event : events)
            EXPECT_TRUE(event.kind == DownloadEvent::Kind::Started ||
                        event.kind == DownloadEvent::Kind::Progress);
    }
}

// Destroying a download that still runs stops it and joins its threads: nothing holds the file
// afterwards.
TEST_F(SegmentedDownloadTest, DestroyingARunningDownloadStopsIt) {
    SimOptions options;
    options.http = true;
    options.rateBytesPerSecond = kMiB;
    SimServer sim(options);
    const std::int64_t size = 8 * kMiB;
    const std::string path = target("dropped.bin");
    {
        SegmentedDownloadRequest request;
        request.url = sim.baseUrl() + BlobPath(size).substr(1);
        request.targetPath = path;
        request.connections = 2;
        SegmentedDownload download(request, {});
        ASSERT_TRUE(download.Start().ok());
        ASSERT_TRUE(test::waitFor([&] { return download.done() > 0; }, 10s));
    }
    EXPECT_FALSE(os::IsFileLocked(path));
}

} // namespace
} // namespace sonavo::net
