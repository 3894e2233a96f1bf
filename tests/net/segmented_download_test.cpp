// The owned segmented download: its connections and requests as the server sees them, its
// events and outcome, and how soon a stop ends it.
#include "net/segmented_download.h"

#include <algorithm>
#include <atomic>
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
#include "raw_http_listener.h"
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

// One version of a file on a server: its bytes and validators.
struct FileVersion {
    std::string bytes;
    std::string etag;
    std::string date;
};

FileVersion MakeVersion(std::int64_t size, char tag) {
    FileVersion version{SimAudioBytes(std::string("v") + tag, size), std::string("\"") + tag + "\"",
                        tag == 'a' ? "Tue, 01 Jan 2019 00:00:00 GMT" : "Wed, 02 Jan 2019 00:00:00 GMT"};
    return version;
}

// How a 206 reply frames the bytes of its range, and how a reply can go wrong.
enum class Framing {
    Exact,             // Content-Length of the range, connection kept
    LengthTooHigh,     // every byte of the range, but a Content-Length 10 higher, then close
    ChunkedWithoutEnd, // chunked, every byte of the range, no last chunk, then close
    CutHalf,           // the right Content-Length, half the bytes, then close
    WholeOneShort,     // a 200 without Content-Length: the whole file but its last byte, then close
};

std::optional<std::string> HeaderValue(const test::RawRequest& request, const std::string& name) {
    for (const std::string& line : request.headerLines()) {
        if (line.size() <= name.size() || line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::string value = line.substr(name.size() + 1);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    }
    return std::nullopt;
}

// A request's "bytes=A-B" (B -1 when open).
std::optional<std::pair<std::int64_t, std::int64_t>> RangeOf(const test::RawRequest& request) {
    const auto value = HeaderValue(request, "Range");
    if (!value || !value->starts_with("bytes=")) return std::nullopt;
    const std::size_t dash = value->find('-');
    const std::int64_t first = std::stoll(value->substr(6, dash - 6));
    const std::string rest = value->substr(dash + 1);
    return std::pair{first, rest.empty() ? -1 : std::stoll(rest)};
}

// What a static host answers: the whole file to a GET, the range to a Range request (the whole
// file when If-Range names another version), framed as asked.
std::string ServeVersion(const test::RawRequest& request, const FileVersion& file, Framing framing) {
    const std::int64_t size = static_cast<std::int64_t>(file.bytes.size());
    const std::string validators = "ETag: " + file.etag + "\r\nLast-Modified: " + file.date + "\r\n";
    const auto range = RangeOf(request);
    const auto ifRange = HeaderValue(request, "If-Range");
    const bool sameVersion = !ifRange || *ifRange == file.etag || *ifRange == file.date;
    if (framing == Framing::WholeOneShort && range)
        return "HTTP/1.1 200 OK\r\n" + validators + "Connection: close\r\n\r\n" +
               file.bytes.substr(0, size - 1);
    if (!range || !sameVersion)
        return "HTTP/1.1 200 OK\r\n" + validators + "Content-Length: " + std::to_string(size) + "\r\n\r\n" +
               file.bytes;
    const std::int64_t first = range->first;
    const std::int64_t last = range->second < 0 || range->second >= size ? size - 1 : range->second;
    if (first >= size || last < first)
        return "HTTP/1.1 416 X\r\nContent-Range: bytes */" + std::to_string(size) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string body = file.bytes.substr(first, last - first + 1);
    std::string head = "HTTP/1.1 206 Partial\r\n" + validators + "Content-Range: bytes " +
                       std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
                       "\r\n";
    switch (framing) {
    case Framing::Exact:
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case Framing::LengthTooHigh:
        return head + "Content-Length: " + std::to_string(body.size() + 10) +
               "\r\nConnection: close\r\n\r\n" + body;
    case Framing::ChunkedWithoutEnd: {
        head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            const std::string chunk = body.substr(at, 65536);
            char length[32];
            std::snprintf(length, sizeof length, "%zx\r\n", chunk.size());
            head += length + chunk + "\r\n";
        }
        return head;
    }
    case Framing::CutHalf:
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body.substr(0, body.size() / 2);
    case Framing::WholeOneShort:
        break;
    }
    return {};
}

// Every Range a download sent asks for at least one byte of the file.
void ExpectNoEmptyRange(const test::RawHttpListener& server, std::int64_t size) {
    for (const test::RawRequest& request : server.requests()) {
        const auto range = RangeOf(request);
        if (!range) continue;
        EXPECT_LT(range->first, size) << request.head;
        EXPECT_TRUE(range->second < 0 || range->second >= range->first) << request.head;
    }
}

Result<std::int64_t> DownloadFrom(const std::string& url, const std::string& path, int connections,
                                  RetryPolicy retry = QuickRetries(3)) {
    SegmentedDownloadRequest request;
    request.url = url;
    request.targetPath = path;
    request.connections = connections;
    request.retry = retry;
    SegmentedDownload download(request, {});
    const Status started = download.Start();
    if (!started) return started.failure();
    const auto outcome = download.WaitForOutcome(kDownloadTimeout);
    if (!outcome) return MakeFailure(FailureKind::Other, "the download did not end in time");
    return *outcome;
}

// A range whose every byte arrived is whole, however its reply's framing ended: nothing is
// asked for again, and no request asks for an empty range.
TEST_F(SegmentedDownloadTest, RangeWithAllItsBytesIsWholeWhateverTheFramingSaysAfterwards) {
    for (const std::int64_t size : {std::int64_t{3000}, std::int64_t{3000000}}) {
        for (const Framing framing : {Framing::LengthTooHigh, Framing::ChunkedWithoutEnd}) {
            SCOPED_TRACE(std::to_string(size) +
                         (framing == Framing::LengthTooHigh ? ", length too high" : ", chunked"));
            const FileVersion file = MakeVersion(size, 'a');
            test::RawHttpListener server(
                [&](const test::RawRequest& request) { return ServeVersion(request, file, framing); });
            const std::string path = target("framed.bin");
            const Result<std::int64_t> outcome = DownloadFrom(server.url("/file.bin"), path, 3);
            ASSERT_TRUE(outcome.ok()) << outcome.failure().reason;
            EXPECT_EQ(*outcome, size);
            EXPECT_TRUE(test::ReadFileBytes(path) == file.bytes);
            ExpectNoEmptyRange(server, size);
        }
    }
}

// A range asked for again after a cut, answered by a plain 200 of a new version of the file: the
// download starts again on the new version and stores it whole, never two versions spliced.
TEST_F(SegmentedDownloadTest, RetryAnsweredByANewVersionStartsAgainOnIt) {
    for (const std::int64_t size : {std::int64_t{3000}, std::int64_t{3000000}}) {
        SCOPED_TRACE(size);
        const FileVersion before = MakeVersion(size, 'a');
        const FileVersion after = MakeVersion(size, 'b');
        std::atomic<bool> changed{false};
        test::RawHttpListener server([&](const test::RawRequest& request) {
            const auto range = RangeOf(request);
            if (!changed && range && range->first == 0) {
                changed = true; // the file is replaced while this reply is under way
                return ServeVersion(request, before, Framing::CutHalf);
            }
            if (!changed) return ServeVersion(request, before, Framing::Exact);
            // A server that answers a range it cannot vouch for with the whole new file.
            if (range && HeaderValue(request, "If-Range") != after.etag)
                return "HTTP/1.1 200 OK\r\nETag: " + after.etag + "\r\nLast-Modified: " + after.date +
                       "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
                       after.bytes;
            return ServeVersion(request, after, Framing::Exact);
        });
        const std::string path = target("versions.bin");
        const Result<std::int64_t> outcome = DownloadFrom(server.url("/file.bin"), path, 3);
        ASSERT_TRUE(outcome.ok()) << outcome.failure().reason;
        EXPECT_TRUE(test::ReadFileBytes(path) == after.bytes);
        int ranges = 0;
        for (const test::RawRequest& request : server.requests()) {
            if (!RangeOf(request)) continue;
            ++ranges;
            EXPECT_TRUE(HeaderValue(request, "If-Range").has_value()) << request.head;
        }
        EXPECT_GT(ranges, 0);
    }
}

// A whole-file 200 that ends one byte short, answering the retry of a one-block file: a cut,
// retried with the full budget, never "no body".
TEST_F(SegmentedDownloadTest, WholeFileReplyOneByteShortIsACut) {
    struct Case {
        int shortReplies;
        bool whole;
    };
    const Case cases[] = {{2, true}, {3, true}, {1000, false}};
    const std::int64_t size = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortReplies);
        const FileVersion file = MakeVersion(size, 'a');
        std::atomic<int> served{0};
        test::RawHttpListener server([&](const test::RawRequest& request) {
            if (RangeOf(request) && served++ < c.shortReplies)
                return ServeVersion(request, file, Framing::WholeOneShort);
            return ServeVersion(request, file, Framing::Exact);
        });
        const std::string path = target("short.bin");
        const Result<std::int64_t> outcome = DownloadFrom(server.url("/file.bin"), path, 1);
        if (c.whole) {
            ASSERT_TRUE(outcome.ok()) << outcome.failure().reason;
            EXPECT_TRUE(test::ReadFileBytes(path) == file.bytes);
        } else {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.failure().kind, FailureKind::CutShort) << outcome.failure().reason;
            EXPECT_NE(outcome.failure().reason.find("(4 attempts)"), std::string::npos)
                << outcome.failure().reason;
        }
        ExpectNoEmptyRange(server, size);
    }
}

// A server that answers every range with the whole file: one connection streams it, from the
// first byte again after a cut.
TEST_F(SegmentedDownloadTest, ServerWithoutRangesIsReadOverOneConnection) {
    const std::int64_t size = 3000000;
    for (const int cuts : {0, 1}) {
        SCOPED_TRACE(cuts);
        const FileVersion file = MakeVersion(size, 'a');
        std::atomic<int> whole{0};
        test::RawHttpListener server([&](const test::RawRequest& request) {
            std::string reply = "HTTP/1.1 200 OK\r\nETag: " + file.etag +
                                "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
            if (!RangeOf(request) && whole++ > 0 && whole <= cuts + 1)
                return "HTTP/1.1 200 OK\r\nETag: " + file.etag +
                       "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" +
                       file.bytes.substr(0, size / 3);
            return reply + file.bytes;
        });
        const std::string path = target("unranged.bin");
        SegmentedDownloadRequest request;
        request.url = server.url("/file.bin");
        request.targetPath = path;
        request.connections = 3;
        request.retry = QuickRetries(3);
        SegmentedDownload download(request, {});
        ASSERT_TRUE(download.Start().ok());
        const auto outcome = download.WaitForOutcome(kDownloadTimeout);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->ok()) << outcome->failure().reason;
        EXPECT_TRUE(download.OneConnection());
        EXPECT_TRUE(test::ReadFileBytes(path) == file.bytes);
        EXPECT_EQ(whole.load(), 2 + cuts) << "the size query, then the whole file";
    }
}

// A static file replaced on the server while it is being fetched: the download starts again once
// and stores the new version whole; a second change fails it, naming why. Never two versions.
TEST_F(SegmentedDownloadTest, FileReplacedOnTheServerIsStoredAsOneVersion) {
    struct Case {
        const char* name;
        std::int64_t newSize;
        int changes;
    };
    const std::int64_t size = 3000000;
    const Case cases[] = {{"same size", size, 1}, {"larger", size + 123457, 1}, {"twice", size, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxDir site;
        const auto served = site.path() / "file.bin";
        const auto write = [&](const std::string& bytes) {
            test::WriteFileBytes(site.path() / "next.tmp", bytes);
            std::filesystem::rename(site.path() / "next.tmp", served);
        };
        const std::string first = SimAudioBytes("first", size);
        const std::string second = SimAudioBytes("second", c.newSize);
        const std::string third = SimAudioBytes("third", c.newSize);
        write(first);
        SimOptions options;
        options.http = true;
        options.staticDir = site.path();
        options.rateBytesPerSecond = kMiB;
        SimServer sim(options);

        std::atomic<int> starts{0};
        SegmentedDownloadRequest request;
        request.url = sim.baseUrl() + "file.bin";
        request.targetPath = target("replaced.bin");
        request.connections = 2;
        request.retry = QuickRetries(3);
        SegmentedDownload download(request, [&](const DownloadEvent& event) {
            if (event.kind == DownloadEvent::Kind::Started) ++starts;
        });
        ASSERT_TRUE(download.Start().ok());
        ASSERT_TRUE(test::waitFor([&] { return download.done() > 600000; }, 20s));
        write(second);
        if (c.changes > 1) {
            ASSERT_TRUE(test::waitFor([&] { return starts >= 2; }, 20s));
            write(third);
        }
        const auto outcome = download.WaitForOutcome(kDownloadTimeout);
        ASSERT_TRUE(outcome);
        if (c.changes > 1) {
            ASSERT_FALSE(outcome->ok());
            EXPECT_NE(outcome->failure().reason.find("changed on the server"), std::string::npos)
                << outcome->failure().reason;
            continue;
        }
        ASSERT_TRUE(outcome->ok()) << outcome->failure().reason;
        EXPECT_EQ(**outcome, c.newSize);
        EXPECT_TRUE(test::ReadFileBytes(request.targetPath) == second) << "the new version, whole";
    }
}

} // namespace
} // namespace sonavo::net
