// The platform simulator that the other tests stand on: reply shapes, audio bytes and ranges, the
// static folder, validators, every fault mode, chaos and the request log, checked with libcurl
// directly.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

using nlohmann::json;

// What one Fetch brought back. The code tells how the transfer ended and the status what the
// server answered; both are needed, because a transfer that breaks after its headers has a normal
// status such as 206 together with a curl error.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    // Takes the first header of that name, ignoring case. A missing header and an empty value both
    // give an empty string, so tests that care about presence ask hasHeader.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        }
        return {};
    }
    bool hasHeader(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }
};

struct FetchOptions {
    std::vector<std::string> headers;
    bool head = false;
    // Stops curl from resolving "../" segments itself, so that they reach the server.
    bool pathAsIs = false;
    // When false, curl is not told about the simulator's CA and falls back on its default trust
    // store.
    bool trustCa = true;
    std::string host = "127.0.0.1"; // replaces the host of the base address
    // Limit for the whole transfer. A stalled reply ends with CURLE_OPERATION_TIMEDOUT once it is
    // reached.
    long timeoutSeconds = 30;
};

FetchOptions WithHeaders(std::vector<std::string> headers) {
    FetchOptions options;
    options.headers = std::move(headers);
    return options;
}

// Takes a plain function pointer, so the lambdas passed here cannot capture anything.
FetchOptions With(void (*change)(FetchOptions&)) {
    FetchOptions options;
    change(options);
    return options;
}

// libcurl's write callback, called once or more often per body with pieces of any size. Returning
// a number other than size * count would make curl abort the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends the headers. Neither of those normally contains a colon, so they are dropped.
std::size_t AppendHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
        // The spaces after the colon are skipped: "Retry-After: 2" is stored as "Retry-After" and
        // "2".
        headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    return size * count;
}

// Performs one blocking request. Each call has an easy handle of its own, and curl keeps its
// connections with the handle, so no connection is reused between calls. The path is appended
// directly to the base address, which already ends in a slash.
Reply Fetch(const SimServer& sim, const std::string& path, const FetchOptions& options = {}) {
    std::string url = sim.baseUrl() + path;
    if (options.host != "127.0.0.1") url.replace(url.find("127.0.0.1"), 9, options.host);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Reply reply;
    curl_slist* list = nullptr;
    for (const auto& header : options.headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // curl does not copy this list, so it must live until the transfer is over and is freed after
    // curl_easy_perform.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, AppendHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, options.head ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, options.pathAsIs ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options.timeoutSeconds);
    // Without this, curl may use signals for time-outs, which does not work with several threads;
    // one test below calls Fetch from eight at once.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // The CA file is empty for a simulator that speaks plain HTTP, and then there is nothing to
    // set.
    if (options.trustCa && !sim.caFile().empty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, sim.caFile().c_str());
    reply.code = curl_easy_perform(curl.get());
    // Also read after a failed transfer: the status is known as soon as the headers have arrived.
    // It stays 0 if no reply came.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    return reply;
}

// Both ends are inclusive, as in an HTTP range: first 100 and last 199 give 100 bytes.
std::string Slice(const std::string& bytes, std::size_t first, std::size_t last) {
    return bytes.substr(first, last - first + 1);
}

// Titles with everything a file name cannot hold, and ids beyond 2^53 and beyond 64 bits.
const char* kCatalogue = R"({
  "albums": [{"category": "qinggan", "albumId": "16218431", "nickname": "晚风 电台",
    "pages": [
      [{"trackId": "392140083", "title": "第1集 / \\ : * ? \" < > |", "size": 3000},
       {"trackId": "9007199254740993", "title": "　全角　🎧 ", "size": 10}],
      [{"trackId": "123456789012345678901234567890", "title": "大编号", "size": 20}]
    ],
    "pageFaults": {"3": "not-json"}},
   {"category": "keji", "albumId": 8125936,
    "pages": [[{"trackId": 452081022, "title": "C?D", "nickname": "A B", "size": 1000, "fault": "404",
                "audio": "no-src", "info": "missing-fields"}]]},
   {"albumId": "555", "pages": [[{"trackId": "779", "title": "页", "size": 10}]],
    "pageFaults": {"1": "500"}, "pageFaultTimes": {"1": 2}}],
  "tracks": [{"trackId": "777", "title": "单曲", "size": 5},
             {"trackId": "778", "title": "重试", "size": 4000, "fault": "reset", "audio": "not-json",
              "info": "503", "faultTimes": 1, "retryAfter": 2}]
})";

// All tests of this suite share one server and one static folder, which are made once and
// therefore held in static members. A test that adds files to the folder has to pick names that
// the others do not use.
class SimServerTest : public ::testing::Test {
  protected:
    // Reads staticDir_, so the folder must exist before this is called.
    static SimOptions Options() {
        SimOptions options;
        // One track served from a file of the static folder.
        json catalogue = json::parse(kCatalogue);
        // The sandbox path is known only at run time, so this track is added to the parsed
        // catalogue. The very long ids survive parsing and dumping because the catalogue writes
        // them as strings; as a number, the 30-digit one would turn into a double.
        catalogue["tracks"].push_back({{"trackId", "780"},
                                       {"title", "文件"},
                                       {"file", (staticDir_->path() / "tool" / "ffmpeg.zip").string()}});
        options.catalogueJson = catalogue.dump();
        options.staticDir = staticDir_->path();
        // Much longer than the 2 seconds the client waits in the stall case, so it is the client
        // that gives up.
        options.stallSeconds = 20;
        return options;
    }
    // Global curl set-up comes first, while no other thread of the tests is running. The folder
    // and its files are written before the server starts with them.
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        staticDir_ = std::make_unique<SandboxDir>();
        std::filesystem::create_directories(staticDir_->path() / "tool");
        WriteFileBytes(staticDir_->path() / "tool" / "ffmpeg.zip", SimAudioBytes("zip", 70000));
        std::filesystem::create_directories(staticDir_->path() / "sonavo");
        WriteFileBytes(staticDir_->path() / "sonavo" / "index.json", "{\"版本\":\"2.0\"}");
        // A link that leads out of the static folder; requests through it must be refused.
        std::filesystem::create_directory_symlink("/etc", staticDir_->path() / "outside");
        sim_ = std::make_unique<SimServer>(Options());
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves from.
        sim_.reset();
        staticDir_.reset();
    }
    // Leaves each test a log that holds its own requests and none from earlier tests.
    void SetUp() override { sim_->clearRequests(); }

    static SimServer& sim() { return *sim_; }
    static const std::filesystem::path& staticDir() { return staticDir_->path(); }

  private:
    static inline std::unique_ptr<SandboxDir> staticDir_;
    static inline std::unique_ptr<SimServer> sim_;
};

TEST_F(SimServerTest, TrackListPagesCarryIdsAsNumbersAndTitlesAsGiven) {
    const Reply page1 = Fetch(sim(), "revision/album/v1/getTracksList?albumId=16218431&pageNum=1");
    ASSERT_EQ(page1.code, CURLE_OK);
    EXPECT_EQ(page1.status, 200);
    // Ids are bare digits in the text, also where a double would lose them.
    EXPECT_NE(page1.body.find("\"trackId\":392140083,"), std::string::npos);
    EXPECT_NE(page1.body.find("\"trackId\":9007199254740993,"), std::string::npos);
    // The ids were checked in the raw text above, because parsing would hide how they were
    // written.
    const json reply = json::parse(page1.body);
    EXPECT_EQ(reply["ret"], 200);
    const json& tracks = reply["data"]["tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]["title"], "第1集 / \\ : * ? \" < > |");
    EXPECT_EQ(tracks[1]["title"], "　全角　🎧 ");
    // The index starts at 1 and runs on across pages: page 1 holds two tracks, so the first track
    // of page 2 has index 3.
    EXPECT_EQ(tracks[1]["index"], 2);
    EXPECT_EQ(reply["data"]["albumId"], 16218431);

    const Reply page2 = Fetch(sim(), "revision/album/v1/getTracksList?albumId=16218431&pageNum=2");
    // Thirty digits fit no 64-bit integer and the parser would round them, so this too is checked
    // in the text.
    EXPECT_NE(page2.body.find("\"trackId\":123456789012345678901234567890,"), std::string::npos);
    EXPECT_EQ(json::parse(page2.body)["data"]["tracks"][0]["index"], 3);

    for (const char* query :
         {"albumId=16218431&pageNum=4", "albumId=16218431&pageNum=0", "albumId=1&pageNum=1"}) {
        // A page past the end, page 0 and an unknown album all give an empty list and no error.
        // Page 4 is used because the catalogue puts a fault on page 3.
        const Reply empty = Fetch(sim(), std::string("revision/album/v1/getTracksList?") + query);
        EXPECT_EQ(json::parse(empty.body)["data"]["tracks"], json::array()) << query;
    }
}

TEST_F(SimServerTest, AudioQueryAndTrackInfoAnswerForAlbumAndSingleTracks) {
    const Reply audio = Fetch(sim(), "revision/play/v1/audio?id=392140083&ptype=1");
    // The address is absolute and built on the base address, so a client can fetch the audio from
    // it directly.
    EXPECT_EQ(json::parse(audio.body)["data"]["src"], sim().baseUrl() + "audio/392140083.m4a");
    const Reply single = Fetch(sim(), "revision/play/v1/audio?id=777&ptype=1");
    EXPECT_EQ(json::parse(single.body)["data"]["src"], sim().baseUrl() + "audio/777.m4a");
    const Reply unknown = Fetch(sim(), "revision/play/v1/audio?id=1&ptype=1");
    // An unknown track still gets a JSON reply with a data object; what tells the client is the
    // missing src.
    EXPECT_FALSE(json::parse(unknown.body)["data"].contains("src"));

    const json info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=392140083").body);
    EXPECT_EQ(info["data"]["trackInfo"]["title"], "第1集 / \\ : * ? \" < > |");
    EXPECT_EQ(info["data"]["userInfo"]["nickname"], "晚风 电台"); // the album's nickname
    const json single_info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=777").body);
    EXPECT_EQ(single_info["data"]["trackInfo"]["title"], "单曲");
    // This track belongs to no album and has no nickname in the catalogue, so the test asks for
    // some name without fixing which.
    EXPECT_FALSE(single_info["data"]["userInfo"]["nickname"].get<std::string>().empty());
}

TEST_F(SimServerTest, AudioAndBlobsServeTheSharedBytesWithRanges) {
    // The server makes its bytes with the same generator, seeded with the track id or with "blob",
    // so the expected bodies need no files. The size must match the 3000 in the catalogue.
    const std::string audio = SimAudioBytes("392140083", 3000);
    const std::string blob = SimAudioBytes("blob", 3000000);
    // Ranges follow HTTP: "-7" of 3000 bytes means the last seven, 2993 to 2999, and an end past
    // the file is cut to its last byte, so 2097152-3145727 of 3000000 becomes 2097152-2999999. A
    // start at the size itself, 3000, has no byte to give and gets 416.
    struct Case {
        std::string path;
        std::string range; // full header line, empty for none
        long status;
        std::string contentRange;
        std::string expected;
    } cases[] = {
        {"audio/392140083.m4a", "", 200, "", audio},
        {"audio/392140083.m4a", "Range: bytes=100-199", 206, "bytes 100-199/3000", Slice(audio, 100, 199)},
        {"audio/392140083.m4a", "Range: bytes=2990-", 206, "bytes 2990-2999/3000", Slice(audio, 2990, 2999)},
        {"audio/392140083.m4a", "Range: bytes=-7", 206, "bytes 2993-2999/3000", Slice(audio, 2993, 2999)},
        {"audio/392140083.m4a", "Range: bytes=3000-3999", 416, "bytes */3000", ""},
        // The downloader's block requests: no space after the colon, the last block past the end.
        {"blob/3000000.bin", "Range:bytes=0-1048575", 206, "bytes 0-1048575/3000000",
         Slice(blob, 0, 1048575)},
        {"blob/3000000.bin", "Range:bytes=2097152-3145727", 206, "bytes 2097152-2999999/3000000",
         Slice(blob, 2097152, 2999999)},
        {"blob/3000000/ffmpeg.zip", "", 200, "", blob},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.range);
        // An empty range must send no header at all, hence the empty vector in place of one
        // holding an empty string.
        const Reply reply = Fetch(
            sim(), c.path, WithHeaders(c.range.empty() ? std::vector<std::string>{} : std::vector{c.range}));
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of
        // binary data.
        EXPECT_TRUE(reply.body == c.expected) << "body of " << reply.body.size() << " bytes";
        // For 416 the test leaves open whether a Content-Length is sent.
        if (c.status != 416) {
            EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.expected.size()));
        }
    }

    // A 4 GiB file is generated per range and answers HEAD with its size.
    const Reply head = Fetch(sim(), "blob/4294967296.bin", With([](FetchOptions& o) { o.head = true; }));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "4294967296");
    const Reply tail = Fetch(sim(), "blob/4294967296.bin", WithHeaders({"Range: bytes=4294967290-"}));
    EXPECT_EQ(tail.header("Content-Range"), "bytes 4294967290-4294967295/4294967296");
    // Offsets 4294967290 to 4294967295 are the last 6 bytes. They still fit into 32 bits, but the
    // total size does not.
    EXPECT_EQ(tail.body.size(), 6u);

    // One byte more than 4 GiB is refused.
    EXPECT_EQ(Fetch(sim(), "blob/4294967297.bin").status, 404);
    EXPECT_EQ(Fetch(sim(), "audio/1.m4a").status, 404);
}

TEST_F(SimServerTest, StaticFolderServesFilesAndNothingOutsideIt) {
    // Name and size repeat those used in SetUpTestSuite, which gives the same bytes as in the file
    // on disk.
    const std::string zip = SimAudioBytes("zip", 70000);
    const Reply whole = Fetch(sim(), "tool/ffmpeg.zip");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == zip);
    const Reply part = Fetch(sim(), "tool/ffmpeg.zip", WithHeaders({"Range: bytes=65536-"}));
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == Slice(zip, 65536, 69999));
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json").body, "{\"版本\":\"2.0\"}");

    // A missing file, a folder, plain and percent-encoded ".." segments and the link to the
    // outside all get the same 404.
    for (const char* path : {"tool/missing.zip", "tool", "tool/../../etc/passwd",
                             "tool/%2e%2e/%2e%2e/etc/passwd", "../../../../etc/passwd", "outside/passwd"}) {
        // Without pathAsIs curl would shorten "tool/../../etc/passwd" to "/etc/passwd" and the
        // server would not see the dots.
        const Reply reply = Fetch(sim(), path, With([](FetchOptions& o) { o.pathAsIs = true; }));
        EXPECT_EQ(reply.status, 404) << path;
    }
}

TEST_F(SimServerTest, TlsVerifiesOnlyAgainstTheSimulatorsCa) {
    // The certificate has to cover the name localhost as well as the address that the other tests
    // use.
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json", With([](FetchOptions& o) { o.host = "localhost"; })).code,
              CURLE_OK);
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json", With([](FetchOptions& o) { o.trustCa = false; })).code,
              CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(SimServerTest, FaultModesBreakRepliesAsNamed) {
    const std::string blob = SimAudioBytes("blob", 3000000);
    // The second block of 1 MiB. It starts at 1048576 and is 1048576 bytes long, so half of it is
    // 524288 bytes.
    const std::string block = Slice(blob, 1048576, 2097151);
    const std::string range = "Range: bytes=1048576-2097151";
    // Modes that break off a reply do so after its headers, so the status is still 200 or 206.
    // With a range, "reset" and "short-range" stop after half the block; "cut" stops after 1500000
    // of 3000000 bytes, and "stall" goes silent after the first 1024.
    struct Case {
        std::string mode;
        bool withRange;
        CURLcode code;
        long status;
        std::string expected; // the body, or its first bytes when the transfer fails
        bool contentLength;   // a Content-Length header is present
    } cases[] = {
        {"404", false, CURLE_OK, 404, "<html>", true},
        {"408", false, CURLE_OK, 408, "<html>", true},
        {"429", false, CURLE_OK, 429, "<html>", true},
        {"500", false, CURLE_OK, 500, "<html>", true},
        {"502", false, CURLE_OK, 502, "<html>", true},
        {"503", false, CURLE_OK, 503, "<html>", true},
        {"504", false, CURLE_OK, 504, "<html>", true},
        {"empty", false, CURLE_OK, 200, "", true},
        {"reset", true, CURLE_RECV_ERROR, 206, block.substr(0, block.size() / 2), true},
        {"short-range", true, CURLE_PARTIAL_FILE, 206, block.substr(0, block.size() / 2), true},
        {"cut", false, CURLE_PARTIAL_FILE, 200, blob.substr(0, blob.size() / 2), true},
        {"ignore-range", true, CURLE_OK, 200, blob, true},
        {"no-length", false, CURLE_OK, 200, blob, false},
        {"stall", false, CURLE_OPERATION_TIMEDOUT, 200, blob.substr(0, 1024), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FetchOptions options;
        if (c.withRange) options.headers = {range};
        // Only this mode runs into the time-out, so it gets a short one; the others keep the
        // default of 30 seconds.
        if (c.mode == "stall") options.timeoutSeconds = 2;
        const Reply reply = Fetch(sim(), "blob/3000000.bin?fault=" + c.mode, options);
        EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.hasHeader("Content-Length"), c.contentLength);
        // With neither a length nor chunked encoding, the "no-length" body ends when the
        // connection closes.
        EXPECT_FALSE(reply.hasHeader("Transfer-Encoding"));
        // Complete 200 replies are compared whole. Error pages and broken transfers are compared
        // by their beginning.
        if (c.code == CURLE_OK && c.status == 200) {
            EXPECT_TRUE(reply.body == c.expected) << "body of " << reply.body.size() << " bytes";
        } else {
            EXPECT_EQ(reply.body.substr(0, c.expected.size()), c.expected)
                << "body of " << reply.body.size() << " bytes";
        }
        if (c.mode == "reset") {
            // Together with the prefix check above, at most half means exactly half.
            EXPECT_LE(reply.body.size(), block.size() / 2);
        }
        if (c.mode == "cut") {
            EXPECT_EQ(reply.body.size(), blob.size() / 2);
        }
    }

    // faultFrom picks one block of a segmented download.
    const std::string only = "blob/3000000.bin?fault=404&faultFrom=1048576";
    // The fault hits the request whose range starts at 1048576. The block at 0 and a request
    // without a range are served normally.
    EXPECT_EQ(Fetch(sim(), only, WithHeaders({"Range: bytes=0-1048575"})).status, 206);
    EXPECT_EQ(Fetch(sim(), only, WithHeaders({range})).status, 404);
    EXPECT_EQ(Fetch(sim(), only).status, 200);
}

TEST_F(SimServerTest, CatalogueFaultsApplyToTheirEndpoint) {
    const Reply page = Fetch(sim(), "revision/album/v1/getTracksList?albumId=16218431&pageNum=3");
    // The broken page still says 200, so a client notices the fault only when it parses the body.
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(json::accept(page.body));
    EXPECT_FALSE(
        json::parse(Fetch(sim(), "revision/play/v1/audio?id=452081022&ptype=1").body)["data"].contains(
            "src"));
    // This reply is valid JSON and reports success but lacks trackInfo, unlike the page above,
    // which does not parse.
    const json info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=452081022").body);
    EXPECT_EQ(info["ret"], 200);
    EXPECT_FALSE(info["data"].contains("trackInfo"));
    EXPECT_EQ(Fetch(sim(), "audio/452081022.m4a").status, 404);
    // ?fault= overrides the catalogue, also on the API.
    EXPECT_EQ(Fetch(sim(), "audio/452081022.m4a?fault=ignore-range").body, SimAudioBytes("452081022", 1000));
    // Track 777 has no fault in the catalogue, so this one comes from the query alone.
    EXPECT_EQ(Fetch(sim(), "revision/track/trackPageInfo?trackId=777&fault=500").status, 500);
}

TEST_F(SimServerTest, FaultTimesBreakOnlyTheFirstRequestsOfEachEntry) {
    auto failed = [](const Reply& r) { return r.code != CURLE_OK; };
    // The transfer itself has to succeed here, so that a dropped connection does not pass for a
    // malformed body.
    auto notJson = [](const Reply& r) { return r.code == CURLE_OK && !json::accept(r.body); };
    struct Case {
        std::string path;
        int times; // -1: every request
        std::function<bool(const Reply&)> broken;
        std::string retryAfter; // on the broken replies
    } cases[] = {
        // ?fault= is counted per request target: the same query with another parameter counts anew.
        {"blob/3000.bin?fault=reset&faultTimes=2", 2, failed, ""},
        {"blob/3000.bin?fault=reset&faultTimes=2&again=1", 2, failed, ""},
        {"revision/play/v1/audio?id=777&ptype=1&fault=not-json&faultTimes=1", 1, notJson, ""},
        {"blob/3000.bin?fault=500&faultTimes=0", 0, [](const Reply& r) { return r.status == 500; }, ""},
        {"blob/3000.bin?fault=500&always=1", -1, [](const Reply& r) { return r.status == 500; }, ""},
        // The catalogue's faults are counted per endpoint and entry: the audio file, the audio query
        // and the track information of one track each break once.
        {"audio/778.m4a", 1, failed, ""},
        {"revision/play/v1/audio?id=778&ptype=1", 1, notJson, ""},
        {"revision/track/trackPageInfo?trackId=778", 1, [](const Reply& r) { return r.status == 503; }, "2"},
        {"revision/album/v1/getTracksList?albumId=555&pageNum=1", 2,
         [](const Reply& r) { return r.status == 500; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Every request on a connection of its own.
        for (int i = 0; i <= std::max(c.times, 2); ++i) {
            const Reply reply = Fetch(sim(), c.path);
            // At least three requests are sent per path. With times = 2 the first two break and
            // the third is whole; with 0 none break, and with -1 all three do.
            const bool expectBroken = c.times < 0 || i < c.times;
            EXPECT_EQ(c.broken(reply), expectBroken) << "request " << i + 1;
            if (!expectBroken) {
                // The broken check alone would also pass if a different fault had taken over, so a
                // good reply is confirmed by code and status.
                EXPECT_EQ(reply.code, CURLE_OK) << "request " << i + 1;
                EXPECT_EQ(reply.status, 200) << "request " << i + 1;
            } else if (!c.retryAfter.empty()) {
                EXPECT_EQ(reply.header("Retry-After"), c.retryAfter);
            }
        }
    }

    // A resumed download: the first block request is cut off, the next one gets its range.
    const std::string blob = SimAudioBytes("blob", 3000);
    // The extra parameter makes this a target not used above, so its count starts from zero.
    const std::string resumed = "blob/3000.bin?fault=reset&faultTimes=1&resume=1";
    EXPECT_EQ(Fetch(sim(), resumed, WithHeaders({"Range: bytes=1000-"})).code, CURLE_RECV_ERROR);
    const Reply rest = Fetch(sim(), resumed, WithHeaders({"Range: bytes=1000-"}));
    // The same request once more: the single fault is used up, and bytes 1000 to 2999 arrive.
    EXPECT_EQ(rest.status, 206);
    EXPECT_TRUE(rest.body == blob.substr(1000));
}

TEST_F(SimServerTest, FaultTimesCountRequestsArrivingTogether) {
    constexpr int kRequests = 8;
    // Must equal the faultTimes in the address requested below.
    constexpr int kTimes = 3;
    std::vector<long> statuses(kRequests);
    {
        // The inner block joins all threads before the statuses are read. Each thread writes a
        // slot of its own, so no lock is needed.
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&statuses, i] {
                statuses[i] = Fetch(sim(), "blob/3000.bin?fault=503&faultTimes=3").status;
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    // Which requests fail depends on the order of arrival, so the test fixes just the totals, 3
    // broken and 5 good. A counter that is not updated atomically could let more or fewer fail.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kTimes);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kRequests - kTimes);
}

TEST_F(SimServerTest, StatusFaultsCarryRetryAfterAsWritten) {
    struct Case {
        std::string query;
        long status;
        std::string retryAfter; // empty: no header
    } cases[] = {
        {"fault=503&retryAfter=120", 503, "120"},
        {"fault=429&retryAfter=Wed,%2021%20Oct%202015%2007:28:00%20GMT", 429,
         "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"fault=408&retryAfter=0", 408, "0"},
        {"fault=502", 502, ""},
        {"fault=504&retryAfter=3", 504, "3"},
        // Only a status fault has one.
        {"fault=ignore-range&retryAfter=9", 200, ""},
    };
    // Both a file and a JSON query are tried. Each path ends in "?" or "&" so that the case's
    // parameters can be appended.
    for (const std::string path : {"blob/3000.bin?", "revision/play/v1/audio?id=777&ptype=1&"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(path + c.query);
            const Reply reply = Fetch(sim(), path + c.query);
            ASSERT_EQ(reply.code, CURLE_OK);
            EXPECT_EQ(reply.status, c.status);
            // header() gives an empty string for a missing header too, so absence is checked
            // separately.
            EXPECT_EQ(reply.hasHeader("Retry-After"), !c.retryAfter.empty());
            EXPECT_EQ(reply.header("Retry-After"), c.retryAfter);
            if (c.status != 200) {
                // A search that may match only at position 0 tests for a prefix. The JSON endpoint
                // also answers status faults with an HTML page.
                EXPECT_EQ(reply.body.rfind("<html>", 0), 0u);
            }
        }
    }
}

TEST_F(SimServerTest, ValidatorsNameTheBytesAndIfRangeResumesOnlyThem) {
    const std::string zip = SimAudioBytes("zip", 70000);
    struct File {
        std::string path;
        std::string bytes;
    } files[] = {
        {"audio/392140083.m4a", SimAudioBytes("392140083", 3000)},
        {"blob/3000000.bin", SimAudioBytes("blob", 3000000)},
        {"tool/ffmpeg.zip", zip},
        {"audio/780.m4a", zip}, // the same file through the catalogue
    };
    // The tags are kept by path, to be compared with each other after the loop.
    std::map<std::string, std::string> tags;
    for (const File& file : files) {
        SCOPED_TRACE(file.path);
        const Reply first = Fetch(sim(), file.path);
        const std::string etag = first.header("ETag");
        const std::string date = first.header("Last-Modified");
        // Two quotes and at least one character between them.
        ASSERT_GE(etag.size(), 3u);
        EXPECT_EQ(etag.front(), '"'); // strong
        EXPECT_EQ(etag.back(), '"');
        ASSERT_GT(date.size(), 4u);
        EXPECT_EQ(date.substr(date.size() - 4), " GMT");
        // A second GET, a HEAD and a range request must all report the same validators, so that a
        // client can resume with those from any of them.
        for (const Reply& reply :
             {Fetch(sim(), file.path), Fetch(sim(), file.path, With([](FetchOptions& o) { o.head = true; })),
              Fetch(sim(), file.path, WithHeaders({"Range: bytes=5-9"}))}) {
            EXPECT_EQ(reply.header("ETag"), etag);
            EXPECT_EQ(reply.header("Last-Modified"), date);
        }
        tags[file.path] = etag;

        // If the validator matches, the server sends the 1000 bytes asked for with 206. Otherwise
        // it ignores the range and sends the whole file with 200, which keeps a client from
        // joining parts of two different files.
        struct Case {
            std::string ifRange;
            bool partial;
        } cases[] = {
            {etag, true},
            {date, true},
            {"\"other\"", false},
            {"W/" + etag, false}, // a weak tag never matches
            {"Thu, 01 Jan 1970 00:00:00 GMT", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("If-Range: " + c.ifRange);
            const Reply reply =
                Fetch(sim(), file.path, WithHeaders({"Range: bytes=1000-1999", "If-Range: " + c.ifRange}));
            ASSERT_EQ(reply.code, CURLE_OK);
            EXPECT_EQ(reply.status, c.partial ? 206 : 200);
            EXPECT_TRUE(reply.body == (c.partial ? Slice(file.bytes, 1000, 1999) : file.bytes))
                << "body of " << reply.body.size() << " bytes";
        }
    }
    // The tag belongs to the file and not to the address it is fetched from.
    EXPECT_EQ(tags["audio/780.m4a"], tags["tool/ffmpeg.zip"]);
    // Other bytes, another tag, also from the same generator at another size.
    const std::set<std::string> distinct = {
        tags["audio/392140083.m4a"], tags["blob/3000000.bin"], tags["tool/ffmpeg.zip"],
        Fetch(sim(), "blob/3000001.bin", With([](FetchOptions& o) { o.head = true; })).header("ETag")};
    // Equal tags would merge in the set, so four entries mean that all four differ.
    EXPECT_EQ(distinct.size(), 4u);
}

TEST_F(SimServerTest, RewritingAStaticFileChangesItsValidators) {
    using namespace std::chrono_literals;
    // The test has a file of its own, because rewriting ffmpeg.zip would disturb the others.
    const auto file = staticDir() / "tool" / "changing.bin";
    WriteFileBytes(file, std::string(4000, 'a'));
    const auto head = With([](FetchOptions& o) { o.head = true; });
    Reply before = Fetch(sim(), "tool/changing.bin", head);
    ASSERT_FALSE(before.header("ETag").empty());
    struct Case {
        std::string bytes;
        std::filesystem::file_time_type::duration shift; // of the modification time
    } cases[] = {
        {std::string(4000, 'b'), 5s},  // same size, later
        {std::string(4000, 'c'), 1ms}, // same size, within the same second
        {std::string(5000, 'd'), 0s},  // another size, same time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 1));
        // Writing sets the modification time to now, so the old time is read first and put back
        // with the shift added. This way the table decides exactly how far the time moves.
        const auto mtime = std::filesystem::last_write_time(file);
        WriteFileBytes(file, c.bytes);
        std::filesystem::last_write_time(file, mtime + c.shift);
        const Reply after = Fetch(sim(), "tool/changing.bin", head);
        EXPECT_NE(after.header("ETag"), before.header("ETag"));
        // Last-Modified counts whole seconds, so only the 5 second shift is certain to change it.
        // For the 1 ms and 0 s rows the ETag has to tell the versions apart.
        if (c.shift >= 1s) {
            EXPECT_NE(after.header("Last-Modified"), before.header("Last-Modified"));
        }
        // A download resumed with the old tag starts over on the new bytes.
        const Reply resumed = Fetch(sim(), "tool/changing.bin",
                                    WithHeaders({"Range: bytes=100-", "If-Range: " + before.header("ETag")}));
        // 200 and not 206: the old tag no longer matches, so the range from byte 100 is not
        // honoured.
        EXPECT_EQ(resumed.status, 200);
        EXPECT_TRUE(resumed.body == c.bytes);
        // The next round is compared with this version and not with the first.
        before = after;
    }
}

TEST_F(SimServerTest, RequestLogKeepsTargetsAndHeadersInOrder) {
    // The names are not in alphabetical order, which would reveal a log that sorts them. The
    // spaces around "a b" are trimmed while the inner one stays, and the last value is raw GBK
    // bytes that must come through unchanged.
    Fetch(sim(), "revision/play/v1/audio?id=452081022&ptype=1",
          WithHeaders({"Zeta: last?", "Accept-Language: zh-cn", "Alpha:  a b ", "X-Gbk: \xc4\xe3\xba\xc3"}));
    Fetch(sim(), "tool/ffmpeg.zip?x=%20y", With([](FetchOptions& o) { o.head = true; }));
    const auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/revision/play/v1/audio?id=452081022&ptype=1");
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : requests[0].headers) {
        // curl adds Host and Accept on its own, so they are left out of the comparison.
        if (header.first != "Host" && header.first != "Accept") own.push_back(header);
    }
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Zeta", "last?"}, {"Accept-Language", "zh-cn"}, {"Alpha", "a b"}, {"X-Gbk", "\xc4\xe3\xba\xc3"}};
    EXPECT_EQ(own, sent);
    // Lookup in the log ignores case, although the names are stored as they were sent.
    EXPECT_EQ(requests[0].header("accept-language"), "zh-cn");
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].method, "HEAD");
    // The target is logged as it was sent, with %20 still encoded.
    EXPECT_EQ(requests[1].target, "/tool/ffmpeg.zip?x=%20y");

    sim().clearRequests();
    EXPECT_TRUE(sim().requests().empty());
}

// Needs options that the shared server does not have, so it runs a server of its own without the
// fixture.
TEST(SimServerHttp, PlainHttpWithRateLimitAndLatencyServesWholeBodies) {
    SimOptions options;
    options.http = true;
    // At this rate the 300000 bytes take about three quarters of a second, well within the
    // time-out of 30 seconds.
    options.rateBytesPerSecond = 400000;
    options.latencyMs = 50;
    SimServer sim(options);
    EXPECT_EQ(sim.baseUrl().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(sim.caFile().empty());
    const Reply reply = Fetch(sim, "blob/300001.bin", WithHeaders({"Range: bytes=1-"}));
    ASSERT_EQ(reply.code, CURLE_OK);
    // The range starts at 1, so the body is the file without its first byte.
    EXPECT_TRUE(reply.body == Slice(SimAudioBytes("blob", 300001), 1, 300000));
    // The built-in demo catalogue answers without a catalogue file.
    const json list =
        json::parse(Fetch(sim, "revision/album/v1/getTracksList?albumId=16218431&pageNum=1").body);
    EXPECT_FALSE(list["data"]["tracks"].empty());
}

// How a client sees one reply under --chaos: "ok", or the fault that broke it.
std::string ChaosOutcome(const Reply& reply) {
    // The announced size, against which the received body is measured. It counts as 0 if there is
    // no such header.
    const std::size_t length =
        reply.hasHeader("Content-Length") ? std::stoul(reply.header("Content-Length")) : 0;
    // Each outcome has its own mix of curl code, status and body size. For an announced 65536
    // bytes, "ok" needs all of them, "cut" exactly 32768, "reset" at most 32768 and "stall" at
    // most 1024.
    if (reply.code == CURLE_OK && reply.status == 200 && reply.body.size() == length) return "ok";
    if (reply.code == CURLE_OK && reply.status == 503 && reply.header("Retry-After") == "1") return "503";
    if (reply.code == CURLE_RECV_ERROR && reply.body.size() <= length / 2) return "reset";
    if (reply.code == CURLE_OPERATION_TIMEDOUT && reply.body.size() <= 1024) return "stall";
    if (reply.code == CURLE_PARTIAL_FILE && reply.body.size() == length / 2) return "cut";
    // A combination that fits none of these is spelled out, so that the failing test shows what
    // arrived.
    return std::string("unexpected: ") + curl_easy_strerror(reply.code) + ", status " +
           std::to_string(reply.status) + ", " + std::to_string(reply.body.size()) + " of " +
           std::to_string(length) + " bytes";
}

// Sends that many requests one after another, files and JSON in turn, to a fresh simulator.
std::vector<std::string> ChaosRun(int percent, std::uint64_t seed, int requests) {
    SimOptions options;
    options.http = true;
    options.chaosPercent = percent;
    options.chaosSeed = seed;
    options.stallSeconds = 20;
    // A new server for each run, so that two runs with the same seed start from the same state.
    SimServer sim(options);
    FetchOptions fetch;
    fetch.timeoutSeconds = 1; // a stall shows as a time-out
    std::vector<std::string> outcomes;
    for (int i = 0; i < requests; ++i) {
        const char* path =
            i % 2 == 0 ? "blob/65536.bin" : "revision/album/v1/getTracksList?albumId=16218431&pageNum=1";
        // One request at a time keeps the order of the outcomes fixed, which comparing two runs
        // depends on.
        outcomes.push_back(ChaosOutcome(Fetch(sim, path, fetch)));
    }
    return outcomes;
}

TEST(SimServerChaos, FullChaosBreaksEveryRequestInTheOrderItsSeedGives) {
    const std::vector<std::string> first = ChaosRun(100, 7, 12);
    for (const std::string& outcome : first) {
        EXPECT_TRUE(outcome == "503" || outcome == "reset" || outcome == "stall" || outcome == "cut")
            << outcome;
    }
    // All four faults must turn up within these 12 requests. That depends on the seed, so another
    // seed or a smaller number may need checking again.
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
              (std::set<std::string>{"503", "reset", "stall", "cut"}));
    EXPECT_EQ(ChaosRun(100, 7, 12), first);
    // Both sides hold 6 outcomes, because vectors of different lengths would be unequal without
    // proving anything about the seed. The shorter run also saves time, as each stall costs a
    // second.
    EXPECT_NE(ChaosRun(100, 8, 6), std::vector<std::string>(first.begin(), first.begin() + 6));
}

TEST(SimServerChaos, ZeroChaosChangesNothing) {
    const std::vector<std::string> outcomes = ChaosRun(0, 7, 12);
    // The expected list takes its length from the outcomes, so each of them has to be "ok".
    EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "ok"));
}

} // namespace
} // namespace sonavo::test
