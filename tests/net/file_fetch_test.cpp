/*
 * Runs FetchToFile against real HTTP servers and compares the bytes on disk, the reported outcome
 * and the requests that arrived. The FileFetchSim tests share one simulator and pick its faults
 * through the query of the address, while the FileFetchRaw tests script replies byte by byte with
 * listeners of their own. Much of it turns on interrupted downloads: received bytes wait at
 * PartialPath, the version they belong to is noted at ValidatorPath, and a later request may
 * continue from there. Leftovers at these names steer the next fetch, so a case removes them or
 * works in a fresh sandbox.
 */
#include "net/file_fetch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_bytes.h"
#include "net/raw_http_listener.h"
#include "net/web_request.h"
#include "os/file_lock.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one FetchToFile call did, as its callbacks saw it.
struct FetchRun {
    // Empty until FetchToFile has returned. failure() and fetched() dereference it unchecked, so
    // ask ok() first.
    std::optional<Result<FetchedFile>> result;
    std::vector<Failure> retried; // the failures that were retried, in order
    // -1 means that no progress was reported, which differs from a report of 0 bytes.
    std::int64_t lastDone = -1;
    std::int64_t lastTotal = -1;

    bool ok() const { return result && result->ok(); }
    const Failure& failure() const { return result->failure(); }
    const FetchedFile& fetched() const { return result->value(); }
};

// Runs one fetch to its end on the calling thread. The callbacks hold references to the local run,
// which works because the request that owns them does not outlive this call. With retries at 0 the
// first failure that would cost a retry ends the fetch.
FetchRun Fetch(const std::string& address, const std::string& target, int retries = 3,
               std::stop_token stop = {}) {
    FetchRun run;
    FileFetchRequest request;
    request.address = address;
    request.targetPath = target;
    request.retry.retries = retries;
    request.retry.firstDelay = 10ms; // waits are RetryDelay's business; here they only slow the test
    // The two unnamed numbers are the retry's number and the current budget; the retry budget test
    // below records them.
    request.onRetry = [&run](int, int, const Failure& failure, std::chrono::milliseconds) {
        run.retried.push_back(failure);
    };
    request.onProgress = [&run](std::int64_t done, std::int64_t total) {
        run.lastDone = done;
        run.lastTotal = total;
    };
    // The default token has no stop source behind it, so such a fetch cannot be stopped.
    request.stop = std::move(stop);
    run.result.emplace(FetchToFile(request));
    return run;
}

// The partial file and validator file a fetch of size bytes would leave after its first bytes.
void MakePartial(const std::string& target, const std::string& bytes, const std::string& validatorName,
                 const std::string& validator, std::int64_t total) {
    // The caller decides whether these bytes are a true beginning of the file. Several tests pass
    // wrong ones on purpose, to see whether they reach the target.
    test::WriteFileBytes(PartialPath(target), bytes);
    // Without a validator only the bytes are written, and nothing says which version of the file
    // they belong to. Otherwise the file has three lines: header name, value and total size, for
    // example ETag, "v1" and 10.
    if (!validator.empty())
        test::WriteFileBytes(ValidatorPath(target),
                             validatorName + "\n" + validator + "\n" + std::to_string(total) + "\n");
}

// Against the simulator over HTTPS, as the jobs fetch audio; what was sent is read from its
// request log.
class FileFetchSim : public testing::Test {
  protected:
    // Far longer than the 3 s the stop test allows, so a fetch that ends in time there was ended
    // by the stop and not by the stall running out.
    static constexpr int kStallSeconds = 20;
    // Has to match the size given for the track in the catalogue below.
    static constexpr std::int64_t kTrackSize = 300000;
    // 4194307 bytes. The three extra bytes keep the size off any power-of-two block, so the last
    // piece is a short one.
    static constexpr std::int64_t kBlobSize = 4 * 1024 * 1024 + 3;

    // The simulator lives for the whole suite, while the sandbox is a plain member and therefore
    // new for each test.
    static void SetUpTestSuite() {
        test::SimOptions options;
        options.catalogueJson = R"({"tracks": [{"trackId": 452081022, "title": "t", "size": 300000}]})";
        options.stallSeconds = kStallSeconds;
        sim_ = std::make_unique<test::SimServer>(options);
    }
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        sim_->useAsPlatform();
        // Request counts and indexes in the tests start from an empty log.
        sim_->clearRequests();
    }

    static test::SimServer& sim() { return *sim_; }
    static std::string audioUrl() { return sim_->baseUrl() + "audio/452081022.m4a"; }
    // The simulator counts faultTimes per address: every call gives an address of its own.
    static std::string blobUrl(std::int64_t size, const std::string& query = "") {
        // Kept across calls and tests, so no two addresses are alike and a fault limited by
        // faultTimes starts counting afresh.
        static std::atomic<int> serial{0};
        // If the counter reaches 2, a size of 1 with the query "fault=404" ends in
        // "blob/1.bin?n=2&fault=404".
        return sim_->baseUrl() + "blob/" + std::to_string(size) + ".bin?n=" + std::to_string(++serial) +
               (query.empty() ? "" : "&" + query);
    }
    static std::string blobBytes(std::int64_t size) { return test::SimAudioBytes("blob", size); }

    // The entity tag the simulator gives the file, read with a plain request of our own.
    static std::string entityTag(const std::string& address) {
        std::string headers;
        WebRequestOptions options;
        options.method = 2; // HEAD
        options.responseHeaders = &headers;
        WebRequest(address, options);
        // The leading line break ties the match to the start of a header line, so a longer header
        // name ending in "ETag" is not taken for it.
        const auto start = headers.find("\r\nETag: ");
        if (start == std::string::npos) return {};
        // The search starts behind the match's own line break; from start itself it would find
        // that one again.
        const auto end = headers.find("\r\n", start + 2);
        // The prefix is 8 characters long: the line break's two, "ETag:" and a space. The value
        // keeps its quotes, as If-Range needs them.
        return headers.substr(start + 8, end - start - 8);
    }

    std::string target() const { return (sandbox_.path() / "track.m4a").string(); }

    test::SandboxDir sandbox_;

  private:
    static inline std::unique_ptr<test::SimServer> sim_;
};

// A plain WebRequest to the same address serves as the yardstick: the fetch must send the same
// targets and headers, hop for hop. That also shows that a fetch without a partial file adds no
// Range header.
TEST_F(FileFetchSim, WholeFilesArriveByteExactWithTheHeadersOfWebRequest) {
    struct Case {
        std::string address;
        std::string bytes;
        std::string oldTarget; // a file already under the target name; empty: none
        // The redirect case takes two requests, one for the redirect and one for the file it leads
        // to.
        std::size_t hops = 1;  // requests per fetch
    };
    const Case cases[] = {
        {audioUrl(), test::SimAudioBytes("452081022", kTrackSize), ""},
        {blobUrl(kBlobSize), blobBytes(kBlobSize), ""},
        {blobUrl(1), blobBytes(1), "an older file in the way"},
        {blobUrl(70000, "fault=no-length"), blobBytes(70000), ""}, // whole when the connection ends
        // the redirect's own body must not end up in the file
        {sim().baseUrl() + "redirect?to=" + sim().baseUrl() + "blob/70000/moved.bin", blobBytes(70000), "",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        if (!c.oldTarget.empty()) test::WriteFileBytes(target(), c.oldTarget);
        sim().clearRequests();
        // Must run before the fetch, because the comparison below takes the first half of the log
        // as this call's requests.
        WebRequest(c.address);
        const FetchRun run = Fetch(c.address, target());

        // The streamed text is evaluated only when the assertion fails, so failure() is not read
        // on a successful run.
        ASSERT_TRUE(run.ok()) << run.failure().reason;
        EXPECT_EQ(run.fetched().size, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(run.fetched().resumedFrom, 0);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of audio.
        EXPECT_TRUE(test::ReadFileBytes(target()) == c.bytes);
        EXPECT_FALSE(fs::exists(PartialPath(target())));
        EXPECT_FALSE(fs::exists(ValidatorPath(target())));
        EXPECT_EQ(run.lastDone, run.fetched().size);
        EXPECT_TRUE(run.retried.empty());

        const auto requests = sim().requests();
        // The loop indexes into this list, so its length has to be right first. With two hops
        // there are four entries, and entry 2 is compared with 0 and entry 3 with 1.
        ASSERT_EQ(requests.size(), 2 * c.hops);
        for (std::size_t i = 0; i < c.hops; ++i) {
            const test::SimRequest& ours = requests[c.hops + i];
            EXPECT_EQ(ours.method, "GET");
            EXPECT_EQ(ours.target, requests[i].target);
            EXPECT_EQ(ours.headers, requests[i].headers);
        }
        // The next case decides for itself whether a file is in the way, so none may be left over.
        fs::remove(target());
    }
}

// Cut transfers continue from the bytes already on disk instead of starting again. Range names the
// first missing byte, and If-Range ties the request to the saved version, so that the server sends
// the whole file if that has changed.
TEST_F(FileFetchSim, CutTransfersResumeWithRangeAndIfRange) {
    const std::string bytes = blobBytes(kBlobSize);
    // Read from an address with another serial number than the fetches use. The comparisons below
    // rely on the tag being the same for every blob of this size.
    const std::string tag = entityTag(blobUrl(kBlobSize));
    ASSERT_FALSE(tag.empty());
    constexpr std::int64_t kKept = 100000;
    struct Case {
        std::string query;
        std::int64_t kept; // bytes in the partial file before the fetch, with the validator file
    };
    const Case cases[] = {
        {"fault=reset&faultTimes=1", 0},                                 // TCP reset halfway
        {"fault=short-range&faultTimes=1", 0},                           // the connection closes halfway
        {"fault=reset&faultFrom=" + std::to_string(kKept), kKept},       // cut again while resuming
        {"fault=short-range&faultFrom=" + std::to_string(kKept), kKept}, // a 206 that stops halfway
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // True beginning bytes with the matching tag, so the first request can already resume.
        if (c.kept > 0) MakePartial(target(), bytes.substr(0, c.kept), "ETag", tag, kBlobSize);
        // Removes the HEAD request of entityTag and the requests of earlier cases from the log.
        sim().clearRequests();
        const FetchRun run = Fetch(blobUrl(kBlobSize, c.query), target());

        ASSERT_TRUE(run.ok()) << run.failure().reason;
        EXPECT_TRUE(test::ReadFileBytes(target()) == bytes);
        // Each case is cut exactly once, and the retry then brings the rest.
        ASSERT_EQ(run.retried.size(), 1u);
        EXPECT_EQ(run.retried[0].kind, FailureKind::CutShort) << run.retried[0].reason;

        const auto requests = sim().requests();
        ASSERT_EQ(requests.size(), 2u);
        // Range goes out at once when a partial file with its validator was waiting, and not on a
        // fresh start.
        EXPECT_EQ(requests[0].hasHeader("Range"), c.kept > 0);
        if (c.kept > 0) {
            EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.kept) + "-");
            EXPECT_EQ(requests[0].header("If-Range"), tag);
        }
        // The second request asks for what the first did not bring, of the same version.
        const std::string range = requests[1].header("Range");
        // rfind with position 0 tests the prefix only. The test stops here if Range is missing,
        // since stoll would throw on an empty text.
        ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
        // For "bytes=2000000-" this drops the first 6 characters, and stoll stops at the dash.
        const std::int64_t resumedAt = std::stoll(range.substr(6));
        // A start beyond c.kept shows that bytes of the interrupted attempt were used as well, not
        // just those that lay there before the fetch.
        EXPECT_GT(resumedAt, c.kept);
        EXPECT_LT(resumedAt, kBlobSize);
        EXPECT_EQ(requests[1].header("If-Range"), tag);
        // resumedFrom tells where the last attempt began, not how much was on disk when the fetch
        // was called.
        EXPECT_EQ(run.fetched().resumedFrom, resumedAt);
        EXPECT_FALSE(fs::exists(PartialPath(target())));
        EXPECT_FALSE(fs::exists(ValidatorPath(target())));
        fs::remove(target());
    }
}

// A 200 reply carries the file from byte 0 even when a range was asked for. Appending it to the
// 70000 bytes already stored would give a file of the wrong size with foreign bytes in front, so
// the partial file has to be emptied first.
TEST_F(FileFetchSim, WholeFileReplyToARangeStartsCleanlyFromZero) {
    const std::string bytes = blobBytes(kBlobSize);
    const std::string tag = entityTag(blobUrl(kBlobSize));
    const std::string garbage(70000, 'x'); // bytes that would spoil the file if kept
    struct Case {
        std::string name;
        std::string query;
        std::string validator; // in the validator file; empty: no validator file
        // Without a validator the version of the stored bytes is unknown, so no range may be asked
        // for at all.
        bool ranged;           // whether a Range goes out
    };
    const Case cases[] = {
        {"server ignores Range", "fault=ignore-range", tag, true},
        {"file changed since", "", "\"an-older-version\"", true},
        {"no validator kept", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakePartial(target(), garbage, "ETag", c.validator, kBlobSize);
        sim().clearRequests();
        const FetchRun run = Fetch(blobUrl(kBlobSize, c.query), target());

        ASSERT_TRUE(run.ok()) << run.failure().reason;
        EXPECT_TRUE(test::ReadFileBytes(target()) == bytes);
        EXPECT_EQ(run.fetched().resumedFrom, 0);
        const auto requests = sim().requests();
        // The reply that ignores the range already holds the whole file, so it is stored as it
        // comes and not requested a second time.
        ASSERT_EQ(requests.size(), 1u);
        // header() gives empty text for a header that was not sent, which is what the case without
        // a validator expects.
        EXPECT_EQ(requests[0].header("Range"), c.ranged ? "bytes=70000-" : "");
        EXPECT_EQ(requests[0].header("If-Range"), c.validator);
        fs::remove(target());
    }
}

// With 0 retries a second request can come only from starting over, which must not be charged to
// the budget. The server can object in two ways: a 206 whose total differs from the saved one, or
// a 416 because the range begins at or past the end.
TEST_F(FileFetchSim, PartialThatDoesNotFitStartsOverWithoutCostingARetry) {
    const std::string bytes = blobBytes(kBlobSize);
    const std::string tag = entityTag(blobUrl(kBlobSize));
    struct Case {
        std::string name;
        std::string partial;
        std::int64_t savedTotal;
        std::size_t requests;
        // A partial file that is already whole needs no body: the range from 4194307 lies just
        // past the end, and the file counts as resumed from its full size.
        std::int64_t resumedFrom;
    };
    const Case cases[] = {
        // a 206 for a file of another size than the one the partial bytes came from
        {"other total", bytes.substr(0, 5000), kBlobSize + 1, 2, 0},
        // 416: the partial file is already whole
        {"already whole", bytes, kBlobSize, 1, kBlobSize},
        // 416: more bytes than the file has
        {"too long", bytes + "tail", -1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakePartial(target(), c.partial, "ETag", tag, c.savedTotal);
        sim().clearRequests();
        const FetchRun run = Fetch(blobUrl(kBlobSize), target(), 0);

        ASSERT_TRUE(run.ok()) << run.failure().reason;
        EXPECT_TRUE(test::ReadFileBytes(target()) == bytes);
        EXPECT_EQ(run.fetched().resumedFrom, c.resumedFrom);
        const auto requests = sim().requests();
        ASSERT_EQ(requests.size(), c.requests);
        // The stored length alone decides the range: 5000 bytes give "bytes=5000-", and the
        // overlong file gives "bytes=4194311-".
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(c.partial.size()) + "-");
        // The fresh start must ask for the whole file. Sending the range again would bring the
        // same refusal.
        if (c.requests == 2) {
            EXPECT_FALSE(requests[1].hasHeader("Range"));
        }
        EXPECT_FALSE(fs::exists(ValidatorPath(target())));
        fs::remove(target());
    }
}

// A transient status uses up the budget, so 500 with 2 retries makes 3 requests. A 404 ends the
// fetch at the first reply, although 3 retries were allowed.
TEST_F(FileFetchSim, StatusFailuresAreRetriedOnlyWhenTransient) {
    struct Case {
        std::string query;
        int retries;
        int status;
        std::size_t requests;
        // The server's Retry-After in milliseconds, or nothing when it sent none. The 429 case
        // allows no retry, so its 7 seconds are reported but not waited for.
        std::optional<std::chrono::milliseconds> retryAfter;
    };
    const Case cases[] = {
        {"fault=404", 3, 404, 1, std::nullopt},
        {"fault=500", 2, 500, 3, std::nullopt},
        {"fault=503&retryAfter=0", 1, 503, 2, 0ms},
        {"fault=429&retryAfter=7", 0, 429, 1, 7000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        sim().clearRequests();
        const FetchRun run = Fetch(blobUrl(kBlobSize, c.query), target(), c.retries);

        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.failure().kind, FailureKind::HttpStatus);
        EXPECT_EQ(run.failure().httpStatus, c.status);
        EXPECT_EQ(run.failure().retryAfter, c.retryAfter);
        EXPECT_EQ(sim().requests().size(), c.requests);
        // One callback per repeated request; the failure that ends the fetch comes back as the
        // result instead.
        EXPECT_EQ(run.retried.size(), c.requests - 1);
        // Nothing came that could be resumed: nothing stays behind.
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_FALSE(fs::exists(PartialPath(target())));
        EXPECT_FALSE(fs::exists(ValidatorPath(target())));
    }
}

// New bytes are collected beside the target, so a failure must leave the target as it was, present
// or absent. A partial file stays only where body bytes arrived, as with the reset.
TEST_F(FileFetchSim, FailedFetchLeavesTheTargetAlone) {
    struct Case {
        std::string query;
        FailureKind kind;
        bool partialKept;
    };
    const Case cases[] = {
        {"fault=404", FailureKind::HttpStatus, false},
        {"fault=reset", FailureKind::CutShort, true},
        {"fault=empty", FailureKind::BadReply, false},
    };
    // The round without a target comes first, because the file written in the second round stays
    // there.
    for (const bool targetExists : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query + (targetExists ? " over a file" : ""));
            if (targetExists) test::WriteFileBytes(target(), "a good file from before");
            const FetchRun run = Fetch(blobUrl(kBlobSize, c.query), target(), 0);

            ASSERT_FALSE(run.ok());
            EXPECT_EQ(run.failure().kind, c.kind) << run.failure().reason;
            EXPECT_EQ(fs::exists(target()), targetExists);
            if (targetExists) {
                EXPECT_EQ(test::ReadFileBytes(target()), "a good file from before");
            }
            EXPECT_EQ(fs::exists(PartialPath(target())), c.partialKept);
            // Bytes kept by one case would make the next one resume. Removing a name that does not
            // exist is not an error.
            fs::remove(PartialPath(target()));
            fs::remove(ValidatorPath(target()));
        }
    }
}

// The fetch runs on a second thread, since this one has to ask for the stop while the transfer
// hangs.
TEST_F(FileFetchSim, StopEndsAStalledFetchAndKeepsThePartialFile) {
    std::stop_source stop;
    // Written by the progress callback on the fetching thread and read here, hence atomic. result
    // is not, and is read only after the join.
    std::atomic<std::int64_t> received{0};
    std::optional<Result<FetchedFile>> result;
    std::atomic<bool> ended{false};
    FileFetchRequest request;
    request.address = blobUrl(kBlobSize, "fault=stall");
    request.targetPath = target();
    request.stop = stop.get_token();
    request.onProgress = [&](std::int64_t done, std::int64_t) { received = done; };
    std::thread fetching([&] {
        result.emplace(FetchToFile(request));
        // Set after the result is in place, so whoever sees ended as true can rely on the fetch
        // having returned.
        ended = true;
    });
    // The stall comes after the first bytes.
    const bool stalled = test::waitFor([&] { return received > 0; }, 10s);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    const bool endedInTime = test::waitFor([&] { return ended.load(); }, 10s);
    const auto took = std::chrono::steady_clock::now() - asked;
    // Must come before the assertions: a failing ASSERT leaves the function, and destroying a
    // thread that was not joined ends the program. That is also why the two waits only store their
    // outcome.
    fetching.join();

    ASSERT_TRUE(stalled);
    ASSERT_TRUE(endedInTime);
    EXPECT_LT(took, 3s); // about a second; the stall itself lasts kStallSeconds
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->failure().kind, FailureKind::Stopped);
    EXPECT_FALSE(fs::exists(target()));
    // The partial file holds exactly what was last reported as progress, so nothing that had been
    // counted is lost by the stop.
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(PartialPath(target()))), received.load());
    EXPECT_EQ(sim().requests().size(), 1u); // a stop is not retried
}

// Two jobs writing the same partial file would mix their bytes, so a lock on that file keeps the
// second one out.
TEST_F(FileFetchSim, PartialFileInUseIsLeftAlone) {
    test::WriteFileBytes(PartialPath(target()), "another job's bytes");
    // Stays in scope to the end of the test, so the lock is held while Fetch runs.
    os::FileLock otherJob(os::FileDescriptor(::open(PartialPath(target()).c_str(), O_RDWR | O_CLOEXEC)));
    ASSERT_TRUE(otherJob.locked());

    const FetchRun run = Fetch(blobUrl(kBlobSize), target());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.failure().kind, FailureKind::FileSystem);
    EXPECT_NE(run.failure().reason.find("in use"), std::string::npos) << run.failure().reason;
    // The lock is tried before anything is sent: a fetch that cannot store its bytes asks the
    // server for nothing.
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_EQ(test::ReadFileBytes(PartialPath(target())), "another job's bytes");
    EXPECT_FALSE(fs::exists(target()));
}

// Peak resident memory of this process, in KiB, from the kernel's count.
std::int64_t PeakResidentKiB() {
    // Looks for the VmHWM line, in which the kernel gives the highest resident size in kB. stoll
    // skips the blanks before the number and stops at the unit. -1 means the line was not found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

TEST_F(FileFetchSim, LargeFileNeverSitsInMemory) {
    constexpr std::int64_t kLarge = 256LL * 1024 * 1024;
    // Start the peak count afresh, so whatever earlier tests used does not hide a peak of ours.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = PeakResidentKiB();
    // Catches the -1 of a failed reading, which would make the difference below meaningless.
    ASSERT_GT(before, 0);

    const FetchRun run = Fetch(blobUrl(kLarge), target());
    ASSERT_TRUE(run.ok()) << run.failure().reason;
    EXPECT_EQ(run.fetched().size, kLarge);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(target())), kLarge);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer keeps freed memory back for its checks, so the peak says nothing there.)
    EXPECT_LT(PeakResidentKiB() - before, 32 * 1024); // far below the file's 256 MiB
#endif

    // Compared piece by piece: the whole file in memory is what this test rules out.
    std::ifstream file(target(), std::ios::binary);
    // Two buffers of 1 MiB each, reused for all 256 pieces.
    std::string got(1 << 20, '\0'), expected(1 << 20, '\0');
    std::int64_t mismatchAt = -1;
    // Stops at the first piece that differs. mismatchAt then holds the offset at which that piece
    // starts, not the exact byte.
    for (std::int64_t offset = 0; offset < kLarge && mismatchAt < 0; offset += 1 << 20) {
        file.read(got.data(), static_cast<std::streamsize>(got.size()));
        sim::SimAudioFill(sim::SimAudioSeed("blob"), static_cast<std::uint64_t>(offset), expected.data(),
                          expected.size());
        // A short read sets the stream's fail state, so a file that ends early counts as a
        // mismatch too.
        if (!file || got != expected) mismatchAt = offset;
    }
    EXPECT_EQ(mismatchAt, -1);
}

// Replies the simulator does not give.
TEST(FileFetchRaw, ValidatorIsSavedBeforeTheBodyAndSentBackOnResume) {
    const std::string bytes = test::SimAudioBytes("raw", 100);
    struct Case {
        std::vector<std::string> validators; // header lines of the replies
        std::string savedName;               // empty: nothing to resume with
        // Expected in the second line of the validator file and sent back unchanged in If-Range.
        std::string savedValue;
    };
    const Case cases[] = {
        {{"ETag: \"v1\"", "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT"}, "ETag", "\"v1\""},
        // a weak tag never matches in If-Range: the date serves
        {{"ETag: W/\"weak\"", "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT"},
         "Last-Modified",
         "Wed, 21 Oct 2015 07:28:00 GMT"},
        {{}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.savedName);
        test::SandboxDir sandbox;
        const std::string target = (sandbox.path() / "file.bin").string();
        // First a reply cut after half its body, then the rest as asked for.
        std::atomic<int> served{0};
        test::RawHttpListener server([&](const test::RawRequest& request) {
            std::string head;
            for (const auto& line : c.validators)
                head += line + "\r\n";
            // Announces 100 bytes and sends 50 before closing, so the client can see that the body
            // was cut. Later requests get past this branch.
            if (served++ == 0)
                return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n" + head + "\r\n" +
                       bytes.substr(0, 50);
            std::vector<std::string> lines = c.validators;
            // Without a saved validator the second request has no range and gets the whole file,
            // which the client must store from byte 0.
            if (request.headerLine("Range") != "Range: bytes=50-") return test::HttpReply(200, bytes, lines);
            lines.push_back("Content-Range: bytes 50-99/100");
            return test::HttpReply(206, bytes.substr(50), lines);
        });
        std::vector<std::string> savedWhileStoring;
        FileFetchRequest request;
        request.address = server.url("/cut");
        request.targetPath = target;
        request.retry.retries = 1;
        request.retry.firstDelay = 10ms;
        request.onProgress = [&](std::int64_t done, std::int64_t) {
            // Reads the validator file inside the callback, that is, while the body is still
            // arriving. Reading it after the fetch would be too late, as success removes it.
            if (done > 0) savedWhileStoring.push_back(test::ReadFileBytes(ValidatorPath(target)));
        };
        const auto result = FetchToFile(request);

        ASSERT_TRUE(result.ok()) << result.failure().reason;
        EXPECT_EQ(test::ReadFileBytes(target), bytes);
        // The third line is the full size of 100, not the 50 bytes that came.
        const std::string saved = c.savedName.empty() ? "" : c.savedName + "\n" + c.savedValue + "\n100\n";
        ASSERT_FALSE(savedWhileStoring.empty());
        // The first report with body bytes already finds the file complete. If it were written
        // later, an ending in between would leave bytes that cannot be resumed.
        EXPECT_EQ(savedWhileStoring.front(), saved);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].headerLine("Range"), c.savedName.empty() ? "" : "Range: bytes=50-");
        EXPECT_EQ(requests[1].headerLine("If-Range"), c.savedName.empty() ? "" : "If-Range: " + c.savedValue);
        EXPECT_EQ(result->resumedFrom, c.savedName.empty() ? 0 : 50);
    }
}

// The three stored bytes lead to a request from byte 3, but the reply starts at byte 5, so storing
// it would leave a gap. The fresh start from 0 gets the same piece, and the fetch then gives up,
// although 3 retries are allowed: a reply that breaks the protocol is not a transient fault.
TEST(FileFetchRaw, RangeThatNeverFitsIsABadReply) {
    // Whatever is asked for, a piece from the middle comes.
    test::RawHttpListener server([](const test::RawRequest&) {
        return test::HttpReply(206, "12345", {"Content-Range: bytes 5-9/10"});
    });
    test::SandboxDir sandbox;
    const std::string target = (sandbox.path() / "file.bin").string();
    MakePartial(target, "abc", "ETag", "\"v1\"", 10);
    const FetchRun run = Fetch(server.url("/piece"), target, 3);

    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.failure().kind, FailureKind::BadReply) << run.failure().reason;
    EXPECT_EQ(server.requests().size(), 2u); // once resumed, once from the start, then no more
    EXPECT_TRUE(run.retried.empty());
    EXPECT_FALSE(fs::exists(target));
    // Neither the foreign piece nor the earlier "abc" may remain, or the next fetch would run into
    // the same mismatch.
    EXPECT_FALSE(fs::exists(PartialPath(target)));
}

// The N of a request's "Range: bytes=N-", 0 without one.
std::int64_t RangeStart(const test::RawRequest& request) {
    // Cuts off the fixed beginning of the line; stoll then stops at the dash, so "Range:
    // bytes=50-" gives 50.
    const std::string line = request.headerLine("Range");
    return line.empty() ? 0 : std::stoll(line.substr(std::string("Range: bytes=").size()));
}

// A head that announces the file (or its rest, for a Range) but closes after what follows it.
std::string CutReplyHead(std::int64_t from, std::int64_t size, const std::string& validatorLine) {
    // From 600000 of 1048576 the range reads "bytes 600000-1048575/1048576" with a length of
    // 448576. From 0 it is a plain 200 with the full length. The caller appends fewer bytes than
    // announced, which is what makes it a cut.
    std::string head = from > 0
                           ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                 "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"
                           : "HTTP/1.1 200 OK\r\n";
    return head + "Content-Length: " + std::to_string(size - from) + "\r\n" + validatorLine +
           "\r\nConnection: close\r\n\r\n";
}

// Everything under a folder, by name: the bytes of each file, "->" and the target of each link.
std::map<std::string, std::string> FolderContents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // Has to be asked first, because is_regular_file follows a link and would report the file
        // behind it.
        if (entry.is_symlink())
            contents[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            contents[name] = test::ReadFileBytes(entry.path());
        else
            contents[name] = "(other)";
    }
    return contents;
}

// Something other than a plain file of our own may already stand at one of the three names. It
// must be replaced or refused but never written through, so the outside folder is compared before
// and after every fetch. The last checks also make sure that the finished target is a file of its
// own.
TEST(FileFetchRaw, NothingIsWrittenThroughALinkOrIntoAnotherKindOfFile) {
    const std::string bytes = test::SimAudioBytes("linked", 3000);
    // Resumes only the version it serves, as a real server does.
    test::RawHttpListener server([&](const test::RawRequest& request) {
        const std::int64_t from = RangeStart(request);
        // A 206 comes only for a range inside the file and the right version. Anything else gets
        // the whole file.
        if (from > 0 && from < 3000 && request.headerLine("If-Range") == "If-Range: \"v1\"")
            return test::HttpReply(
                206, bytes.substr(static_cast<std::size_t>(from)),
                {"ETag: \"v1\"", "Content-Range: bytes " + std::to_string(from) + "-2999/3000"});
        return test::HttpReply(200, bytes, {"ETag: \"v1\""});
    });
    enum class At { Partial, Validator, Target };
    struct Case {
        std::string name;
        At at;
        std::string plant;        // "link", "dangling link", "hard link", "fifo", "folder"
        // These bytes are deliberately wrong. If the validator were read through the link, the
        // server would send bytes from 100 on, and the target would begin with 100 foreign ones.
        std::string partialBytes; // a regular partial file beside it; empty: none
        bool fetched = true;      // else a FileSystem failure, with nothing changed
    };
    const std::string validator = "ETag\n\"v1\"\n3000\n";
    const Case cases[] = {
        {"link at the partial", At::Partial, "link", ""},
        {"link to nothing at the partial", At::Partial, "dangling link", ""},
        {"hard link at the partial", At::Partial, "hard link", ""},
        {"fifo at the partial", At::Partial, "fifo", ""},
        {"folder at the partial", At::Partial, "folder", "", false},
        {"link at the validator", At::Validator, "link", ""},
        // a validator read through the link would splice these bytes into the file
        {"link at the validator of partial bytes", At::Validator, "link", std::string(100, 'x')},
        {"fifo at the validator", At::Validator, "fifo", ""},
        {"link at the target", At::Target, "link", ""},
        {"link to nothing at the target", At::Target, "dangling link", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SandboxDir sandbox;
        const fs::path run = sandbox.path() / "run";
        const fs::path outside = sandbox.path() / "outside";
        fs::create_directories(run);
        fs::create_directories(outside);
        const std::string target = (run / "track.m4a").string();
        // The name at which the obstacle goes; the other two stay free, apart from partial bytes
        // where the case has some.
        const std::string planted = c.at == At::Partial     ? PartialPath(target)
                                    : c.at == At::Validator ? ValidatorPath(target)
                                                            : target;
        // Beside partial bytes, an outside file that would vouch for them if it were read.
        test::WriteFileBytes(outside / "file", c.partialBytes.empty() ? "outside, not ours" : validator);
        if (!c.partialBytes.empty()) test::WriteFileBytes(PartialPath(target), c.partialBytes);
        if (c.plant == "link") fs::create_symlink(outside / "file", planted);
        // outside/new does not exist, so opening the link for writing would create it there.
        if (c.plant == "dangling link") fs::create_symlink(outside / "new", planted);
        if (c.plant == "hard link") fs::create_hard_link(outside / "file", planted);
        if (c.plant == "fifo") {
            // Opening a fifo in the usual way waits for a partner at the other end, so a fetch
            // that did so would hang here.
            ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
        }
        if (c.plant == "folder") {
            // A folder with something in it cannot simply be replaced by a file, so this is the
            // one obstacle at which the fetch has to fail.
            fs::create_directories(planted);
            test::WriteFileBytes(fs::path(planted) / "inside", "kept");
        }
        const auto outsideBefore = FolderContents(outside);

        const FetchRun fetch = Fetch(server.url("/track.m4a"), target, 0);

        EXPECT_EQ(FolderContents(outside), outsideBefore);
        EXPECT_FALSE(fs::exists(outside / "new"));
        if (!c.fetched) {
            EXPECT_FALSE(fetch.ok());
            // Goes on with the next case instead of ending the test, since failure() may not be
            // read on a success.
            if (fetch.ok()) continue;
            EXPECT_EQ(fetch.failure().kind, FailureKind::FileSystem);
            EXPECT_NE(fetch.failure().reason.find(PartialPath(target)), std::string::npos)
                << fetch.failure().reason;
            EXPECT_EQ(test::ReadFileBytes(fs::path(planted) / "inside"), "kept");
            // symlink_status looks at the name itself. With plain exists(), a link pointing
            // nowhere would pass for an absent file.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            continue;
        }
        EXPECT_TRUE(fetch.ok()) << fetch.failure().reason;
        if (!fetch.ok()) continue;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        // A count of 1 shows that the target shares its content with no other name, so the planted
        // hard link was not simply moved into place.
        EXPECT_EQ(fs::hard_link_count(target), 1u);
        EXPECT_TRUE(test::ReadFileBytes(target) == bytes);
        EXPECT_FALSE(fs::exists(fs::symlink_status(PartialPath(target))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(ValidatorPath(target))));
    }
}

// A second name of a file elsewhere, planted at the partial file's or the validator's name, is
// never resumed into, emptied or written, whether the fetch succeeds or fails.
TEST(FileFetchRaw, AHardLinkAtThePartialKeepsItsBytes) {
    const std::string bytes = test::SimAudioBytes("hard", 3000);
    // Announces 3000 bytes and delivers 1500, more than the 1000 bytes of the victim, so writing
    // into it would show.
    const std::string cut =
        "HTTP/1.1 200 X\r\nETag: \"v1\"\r\nContent-Length: 3000\r\nConnection: close\r\n\r\n" +
        bytes.substr(0, 1500);
    struct Case {
        std::string name;
        bool atValidator;
        std::string reply; // "whole", "404", "cut"
    };
    const Case cases[] = {
        {"at the partial, stored", false, "whole"}, {"at the partial, refused", false, "404"},
        {"at the partial, cut off", false, "cut"},  {"at the validator, stored", true, "whole"},
        {"at the validator, cut off", true, "cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The range is ignored in every reply. A whole-file reply makes the client start from
        // zero, which is the moment when emptying the partial file in place would destroy the
        // victim.
        test::RawHttpListener server([&](const test::RawRequest&) {
            if (c.reply == "404") return test::HttpReply(404, "gone");
            if (c.reply == "cut") return cut;
            return test::HttpReply(200, bytes, {"ETag: \"v1\""});
        });
        test::SandboxDir sandbox;
        const fs::path victim = sandbox.path() / "victim";
        const std::string target = (sandbox.path() / "track.m4a").string();
        // Bytes that would pass for a resumable partial file, with its validator beside it.
        const std::string kept = bytes.substr(0, 1000);
        // The victim holds exactly what its role needs, a valid validator or true beginning bytes.
        // The content gives no reason for a refusal, so the second name itself has to be noticed.
        test::WriteFileBytes(victim, c.atValidator ? "ETag\n\"v1\"\n3000\n" : kept);
        if (c.atValidator) {
            test::WriteFileBytes(PartialPath(target), kept);
            fs::create_hard_link(victim, ValidatorPath(target));
        } else {
            test::WriteFileBytes(ValidatorPath(target), "ETag\n\"v1\"\n3000\n");
            fs::create_hard_link(victim, PartialPath(target));
        }
        // Read after the links are made and before the fetch, so any difference afterwards comes
        // from the fetch.
        const std::string victimBytes = test::ReadFileBytes(victim);

        const FetchRun fetch = Fetch(server.url("/track.m4a"), target, 0);

        EXPECT_TRUE(test::ReadFileBytes(victim) == victimBytes) << "the other name lost its bytes";
        // Of the three replies only the whole one can succeed, as no retry is allowed.
        EXPECT_EQ(fetch.ok(), c.reply == "whole");
        if (fetch.ok()) {
            EXPECT_TRUE(test::ReadFileBytes(target) == bytes);
        }
    }
}

// Servers that fail over and over, each in its own way: the requests they get and the retry
// lines they cause show whether the retries are spent on real progress only.
TEST(FileFetchRaw, RetriesAreRenewedOnlyByRealProgress) {
    constexpr std::int64_t kMiB = 1024 * 1024;
    // One block of 3 MiB serves all cases; the smaller files are the beginning of it.
    const std::string bytes = test::SimAudioBytes("budget", 3 * kMiB);
    const auto piece = [&](std::int64_t from, std::int64_t length) {
        return bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length));
    };
    struct Case {
        std::string name;
        std::int64_t size;
        int retries;
        // index counts the requests of a case from 0, for replies that change over time.
        std::function<std::string(const test::RawRequest&, int index)> reply;
        std::size_t requests;
        bool fetched;
        // A fetch that runs out of retries shows one line fewer than its requests.
        std::vector<std::string> notices; // "n/N" of each retry line
        std::chrono::milliseconds stallLimit{0};
    };
    // numbered(3, 3) gives 1/3, 2/3, 3/3. A negative budget gives 1/1, 2/2 and so on: the pattern
    // with a single retry that is renewed after every cut, where the count goes on and the budget
    // moves along with it.
    const auto numbered = [](int count, int budget) {
        std::vector<std::string> notices;
        for (int n = 1; n <= count; ++n)
            notices.push_back(std::to_string(n) + "/" + std::to_string(budget < 0 ? n : budget));
        return notices;
    };
    const Case cases[] = {
        {"ignores Range and cuts", kMiB, 3,
         [&](const test::RawRequest&, int) {
             // Each attempt begins again at byte 0 and is cut at 600000, so none gets further than
             // the first. That is no progress, and the budget of 3 ends after 4 requests.
             return CutReplyHead(0, kMiB, "ETag: \"v1\"") + piece(0, 600000);
         },
         4, false, numbered(3, 3)},
        {"weak ETag only and cuts", kMiB, 3,
         [&](const test::RawRequest& request, int) {
             // A weak tag cannot be used in If-Range, so no range is sent and from stays 0. The
             // result is the same standstill as above, although this server would honour a range.
             const std::int64_t from = RangeStart(request);
             return CutReplyHead(from, kMiB, "ETag: W/\"v1\"") + piece(from, 600000);
         },
         4, false, numbered(3, 3)},
        {"answers each range with a whole piece",
         3 * kMiB,
         0,
         [&](const test::RawRequest& request, int) {
             const std::int64_t from = RangeStart(request);
             // The file of 3145728 bytes takes 62 pieces of 50000 and a last one of 45728, hence
             // the 63 requests computed below. A piece that arrives complete is no failure, so the
             // fetch succeeds with 0 retries and without a notice.
             const std::int64_t length = std::min<std::int64_t>(50000, 3 * kMiB - from);
             return test::HttpReply(206, piece(from, length),
                                    {"ETag: \"v1\"", "Content-Range: bytes " + std::to_string(from) + "-" +
                                                         std::to_string(from + length - 1) + "/" +
                                                         std::to_string(3 * kMiB)});
         },
         (3 * kMiB + 49999) / 50000,
         true,
         {}},
        {"503 sixty times", 1000, 100,
         [&](const test::RawRequest&, int index) {
             // Sixty refusals bring no bytes, so the budget stays at 100 while the count climbs
             // from 1/100 to 60/100. Request 61 gets the file.
             return index < 60 ? test::HttpReply(503, "busy", {"Retry-After: 0"})
                               : test::HttpReply(200, piece(0, 1000));
         },
         61, true, numbered(60, 100)},
        {"drips 1 KiB, then stalls", kMiB, 2,
         [&](const test::RawRequest& request, int) {
             // Every attempt resumes and adds 1 KiB, yet the budget of 2 is not renewed: so small
             // a gain does not count, or a server could keep the fetch busy for as long as it
             // likes.
             const std::int64_t from = RangeStart(request);
             return CutReplyHead(from, kMiB, "ETag: \"v1\"") + piece(from, 1024) + test::kThenHold;
         },
         3, false, numbered(2, 2), 300ms},
        // each attempt holds 300,000 bytes more than any before it: every cut renews the retries
        {"resumes and cuts every 300,000 bytes", 3 * kMiB, 1,
         [&](const test::RawRequest& request, int) {
             // Ten cuts bring 3000000 bytes and the eleventh request the remaining 145728. With a
             // budget of a single retry this succeeds only because every attempt renews it.
             const std::int64_t from = RangeStart(request);
             return CutReplyHead(from, 3 * kMiB, "ETag: \"v1\"") +
                    piece(from, std::min<std::int64_t>(300000, 3 * kMiB - from));
         },
         11, true, numbered(10, -1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, because the reply functions expect their index to start at 0.
        std::atomic<int> served{0};
        test::RawHttpListener server(
            [&](const test::RawRequest& request) { return c.reply(request, served++); });
        test::SandboxDir sandbox;
        const std::string target = (sandbox.path() / "track.m4a").string();
        std::vector<std::string> notices;
        FileFetchRequest request;
        request.address = server.url("/track.m4a");
        request.targetPath = target;
        request.retry.retries = c.retries;
        request.retry.firstDelay = 10ms;
        request.stallLimit = c.stallLimit;
        request.onRetry = [&](int retryNumber, int budget, const Failure&, std::chrono::milliseconds) {
            notices.push_back(std::to_string(retryNumber) + "/" + std::to_string(budget));
        };
        const auto started = std::chrono::steady_clock::now();
        const auto result = FetchToFile(request);

        // A generous bound, there to notice retry waits that grow or a stall that is not cut off.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(result.ok(), c.fetched) << (result.ok() ? "" : result.failure().reason);
        if (c.fetched && result.ok()) {
            // The case's file is the first c.size bytes of the shared block.
            EXPECT_TRUE(test::ReadFileBytes(target) == bytes.substr(0, static_cast<std::size_t>(c.size)));
        }
    }
}

// Whatever the program leaves when it ends at some moment of a fetch is what lies on disk at
// that moment: the ending does not wait for the fetch to tidy up. So the partial file and its
// validator must not exist before a body byte has come, and must both exist after.
TEST(FileFetchRaw, PartialFileExistsOnlyWithBytesToResume) {
    const std::string bytes = test::SimAudioBytes("stopped", 4096);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nETag: \"v1\"\r\n\r\n";
    struct Case {
        std::string name;
        std::string reply;
        // Also selects what the wait below looks for: the request itself, or a progress report
        // with exactly this many bytes.
        std::int64_t progress; // bytes reported once the reply is in; -1: wait for the request
        bool kept;
    };
    const Case cases[] = {
        {"no reply yet", "", -1, false},
        {"a head, no body yet", head + test::kThenHold, -1, false},
        {"1 KiB of the body", head + bytes.substr(0, 1024) + test::kThenHold, 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawHttpListener server([&](const test::RawRequest&) { return c.reply; });
        test::SandboxDir sandbox;
        const std::string target = (sandbox.path() / "track.m4a").string();
        std::stop_source stop;
        // Starts at -1, so a report of 0 bytes cannot be mistaken for no report.
        std::atomic<std::int64_t> done{-1};
        std::atomic<std::int64_t> total{-1};
        FileFetchRequest request;
        request.address = server.url("/track.m4a");
        request.targetPath = target;
        request.stop = stop.get_token();
        request.onProgress = [&](std::int64_t bytesDone, std::int64_t bytesTotal) {
            done = bytesDone;
            total = bytesTotal;
        };
        std::optional<Result<FetchedFile>> result;
        std::thread fetching([&] { result.emplace(FetchToFile(request)); });
        // Waits on the server's log for the cases without a body, as no byte count can signal
        // them. For the third case both numbers must match, since the callback stores them one
        // after the other.
        const bool arrived = test::waitFor(
            [&] { return c.progress < 0 ? !server.requests().empty() : total == 4096 && done == c.progress; },
            10s);
        // Looked up while the fetch is still hanging. After the stop it would show what the fetch
        // left behind when it tidied up, not what an abrupt ending leaves.
        const bool partialThen = fs::exists(fs::symlink_status(PartialPath(target)));
        const bool validatorThen = fs::exists(fs::symlink_status(ValidatorPath(target)));
        stop.request_stop();
        // result is written by the other thread and may be read only from here on. No assertion
        // above can leave the function while the thread is running.
        fetching.join();

        EXPECT_TRUE(arrived);
        EXPECT_EQ(partialThen, c.kept);
        EXPECT_EQ(validatorThen, c.kept);
        EXPECT_TRUE(result && !result->ok());
        if (!result || result->ok()) continue;
        EXPECT_EQ(result->failure().kind, FailureKind::Stopped);
        EXPECT_FALSE(fs::exists(target));
        // The stop itself changes nothing: bytes that were there remain, and no empty partial file
        // appears.
        EXPECT_EQ(fs::exists(PartialPath(target)), c.kept);
        if (c.kept) {
            EXPECT_EQ(test::ReadFileBytes(PartialPath(target)), bytes.substr(0, 1024));
            // The total of 4096 comes from the reply's head, although only 1024 bytes arrived, so
            // a later fetch can check the size against it.
            EXPECT_EQ(test::ReadFileBytes(ValidatorPath(target)), "ETag\n\"v1\"\n4096\n");
        } else {
            EXPECT_FALSE(fs::exists(ValidatorPath(target)));
        }
    }
}

} // namespace
} // namespace sonavo::net
