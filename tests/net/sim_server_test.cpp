// The platform simulator that the other tests stand on: reply shapes, audio bytes and ranges, the
// static folder, every fault mode and the request log, checked with libcurl directly.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <memory>

#include "support/sim_server.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

using nlohmann::json;

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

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
    bool pathAsIs = false;
    bool trustCa = true;
    std::string host = "127.0.0.1"; // replaces the host of the base address
    long timeoutSeconds = 30;
};

FetchOptions WithHeaders(std::vector<std::string> headers) {
    FetchOptions options;
    options.headers = std::move(headers);
    return options;
}

FetchOptions With(void (*change)(FetchOptions&)) {
    FetchOptions options;
    change(options);
    return options;
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

std::size_t AppendHeader(char* data, std::size_t size, std::size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        auto& headers = *static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
        headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    return size * count;
}

Reply Fetch(const SimServer& sim, const std::string& path, const FetchOptions& options = {}) {
    std::string url = sim.baseUrl() + path;
    if (options.host != "127.0.0.1") url.replace(url.find("127.0.0.1"), 9, options.host);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Reply reply;
    curl_slist* list = nullptr;
    for (const auto& header : options.headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, AppendHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, options.head ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_PATH_AS_IS, options.pathAsIs ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    if (options.trustCa && !sim.caFile().empty())
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, sim.caFile().c_str());
    reply.code = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    return reply;
}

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
                "audio": "no-src", "info": "missing-fields"}]]}],
  "tracks": [{"trackId": "777", "title": "单曲", "size": 5}]
})";

class SimServerTest : public ::testing::Test {
  protected:
    static SimOptions Options() {
        SimOptions options;
        options.catalogueJson = kCatalogue;
        options.staticDir = staticDir_->path();
        options.stallSeconds = 20;
        return options;
    }
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        staticDir_ = std::make_unique<SandboxDir>();
        std::filesystem::create_directories(staticDir_->path() / "tool");
        WriteFileBytes(staticDir_->path() / "tool" / "ffmpeg.zip", SimAudioBytes("zip", 70000));
        std::filesystem::create_directories(staticDir_->path() / "sonavo");
        WriteFileBytes(staticDir_->path() / "sonavo" / "index.json", "{\"版本\":\"2.0\"}");
        std::filesystem::create_directory_symlink("/etc", staticDir_->path() / "outside");
        sim_ = std::make_unique<SimServer>(Options());
    }
    static void TearDownTestSuite() {
        sim_.reset();
        staticDir_.reset();
    }
    void SetUp() override { sim_->clearRequests(); }

    static SimServer& sim() { return *sim_; }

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
    const json reply = json::parse(page1.body);
    EXPECT_EQ(reply["ret"], 200);
    const json& tracks = reply["data"]["tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0]["title"], "第1集 / \\ : * ? \" < > |");
    EXPECT_EQ(tracks[1]["title"], "　全角　🎧 ");
    EXPECT_EQ(tracks[1]["index"], 2);
    EXPECT_EQ(reply["data"]["albumId"], 16218431);

    const Reply page2 = Fetch(sim(), "revision/album/v1/getTracksList?albumId=16218431&pageNum=2");
    EXPECT_NE(page2.body.find("\"trackId\":123456789012345678901234567890,"), std::string::npos);
    EXPECT_EQ(json::parse(page2.body)["data"]["tracks"][0]["index"], 3);

    for (const char* query :
         {"albumId=16218431&pageNum=4", "albumId=16218431&pageNum=0", "albumId=1&pageNum=1"}) {
        const Reply empty = Fetch(sim(), std::string("revision/album/v1/getTracksList?") + query);
        EXPECT_EQ(json::parse(empty.body)["data"]["tracks"], json::array()) << query;
    }
}

TEST_F(SimServerTest, AudioQueryAndTrackInfoAnswerForAlbumAndSingleTracks) {
    const Reply audio = Fetch(sim(), "revision/play/v1/audio?id=392140083&ptype=1");
    EXPECT_EQ(json::parse(audio.body)["data"]["src"], sim().baseUrl() + "audio/392140083.m4a");
    const Reply single = Fetch(sim(), "revision/play/v1/audio?id=777&ptype=1");
    EXPECT_EQ(json::parse(single.body)["data"]["src"], sim().baseUrl() + "audio/777.m4a");
    const Reply unknown = Fetch(sim(), "revision/play/v1/audio?id=1&ptype=1");
    EXPECT_FALSE(json::parse(unknown.body)["data"].contains("src"));

    const json info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=392140083").body);
    EXPECT_EQ(info["data"]["trackInfo"]["title"], "第1集 / \\ : * ? \" < > |");
    EXPECT_EQ(info["data"]["userInfo"]["nickname"], "晚风 电台"); // the album's nickname
    const json single_info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=777").body);
    EXPECT_EQ(single_info["data"]["trackInfo"]["title"], "单曲");
    EXPECT_FALSE(single_info["data"]["userInfo"]["nickname"].get<std::string>().empty());
}

TEST_F(SimServerTest, AudioAndBlobsServeTheSharedBytesWithRanges) {
    const std::string audio = SimAudioBytes("392140083", 3000);
    const std::string blob = SimAudioBytes("blob", 3000000);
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
        const Reply reply = Fetch(
            sim(), c.path, WithHeaders(c.range.empty() ? std::vector<std::string>{} : std::vector{c.range}));
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Range"), c.contentRange);
        EXPECT_TRUE(reply.body == c.expected) << "body of " << reply.body.size() << " bytes";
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
    EXPECT_EQ(tail.body.size(), 6u);

    EXPECT_EQ(Fetch(sim(), "blob/4294967297.bin").status, 404);
    EXPECT_EQ(Fetch(sim(), "audio/1.m4a").status, 404);
}

TEST_F(SimServerTest, StaticFolderServesFilesAndNothingOutsideIt) {
    const std::string zip = SimAudioBytes("zip", 70000);
    const Reply whole = Fetch(sim(), "tool/ffmpeg.zip");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == zip);
    const Reply part = Fetch(sim(), "tool/ffmpeg.zip", WithHeaders({"Range: bytes=65536-"}));
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == Slice(zip, 65536, 69999));
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json").body, "{\"版本\":\"2.0\"}");

    for (const char* path : {"tool/missing.zip", "tool", "tool/../../etc/passwd",
                             "tool/%2e%2e/%2e%2e/etc/passwd", "../../../../etc/passwd", "outside/passwd"}) {
        const Reply reply = Fetch(sim(), path, With([](FetchOptions& o) { o.pathAsIs = true; }));
        EXPECT_EQ(reply.status, 404) << path;
    }
}

TEST_F(SimServerTest, TlsVerifiesOnlyAgainstTheSimulatorsCa) {
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json", With([](FetchOptions& o) { o.host = "localhost"; })).code,
              CURLE_OK);
    EXPECT_EQ(Fetch(sim(), "sonavo/index.json", With([](FetchOptions& o) { o.trustCa = false; })).code,
              CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(SimServerTest, FaultModesBreakRepliesAsNamed) {
    const std::string blob = SimAudioBytes("blob", 3000000);
    const std::string block = Slice(blob, 1048576, 2097151);
    const std::string range = "Range: bytes=1048576-2097151";
    struct Case {
        std::string mode;
        bool withRange;
        CURLcode code;
        long status;
        std::string expected; // the body, or its first bytes when the transfer fails
        bool contentLength;   // a Content-Length header is present
    } cases[] = {
        {"404", false, CURLE_OK, 404, "<html>", true},
        {"500", false, CURLE_OK, 500, "<html>", true},
        {"empty", false, CURLE_OK, 200, "", true},
        {"reset", true, CURLE_RECV_ERROR, 206, block.substr(0, block.size() / 2), true},
        {"short-range", true, CURLE_PARTIAL_FILE, 206, block.substr(0, block.size() / 2), true},
        {"ignore-range", true, CURLE_OK, 200, blob, true},
        {"no-length", false, CURLE_OK, 200, blob, false},
        {"stall", false, CURLE_OPERATION_TIMEDOUT, 200, blob.substr(0, 1024), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        FetchOptions options;
        if (c.withRange) options.headers = {range};
        if (c.mode == "stall") options.timeoutSeconds = 2;
        const Reply reply = Fetch(sim(), "blob/3000000.bin?fault=" + c.mode, options);
        EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.hasHeader("Content-Length"), c.contentLength);
        EXPECT_FALSE(reply.hasHeader("Transfer-Encoding"));
        if (c.code == CURLE_OK && c.status == 200) {
            EXPECT_TRUE(reply.body == c.expected) << "body of " << reply.body.size() << " bytes";
        } else {
            EXPECT_EQ(reply.body.substr(0, c.expected.size()), c.expected)
                << "body of " << reply.body.size() << " bytes";
        }
        if (c.mode == "reset") {
            EXPECT_LE(reply.body.size(), block.size() / 2);
        }
    }

    // faultFrom picks one block of a segmented download.
    const std::string only = "blob/3000000.bin?fault=404&faultFrom=1048576";
    EXPECT_EQ(Fetch(sim(), only, WithHeaders({"Range: bytes=0-1048575"})).status, 206);
    EXPECT_EQ(Fetch(sim(), only, WithHeaders({range})).status, 404);
    EXPECT_EQ(Fetch(sim(), only).status, 200);
}

TEST_F(SimServerTest, CatalogueFaultsApplyToTheirEndpoint) {
    const Reply page = Fetch(sim(), "revision/album/v1/getTracksList?albumId=16218431&pageNum=3");
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(json::accept(page.body));
    EXPECT_FALSE(
        json::parse(Fetch(sim(), "revision/play/v1/audio?id=452081022&ptype=1").body)["data"].contains(
            "src"));
    const json info = json::parse(Fetch(sim(), "revision/track/trackPageInfo?trackId=452081022").body);
    EXPECT_EQ(info["ret"], 200);
    EXPECT_FALSE(info["data"].contains("trackInfo"));
    EXPECT_EQ(Fetch(sim(), "audio/452081022.m4a").status, 404);
    // ?fault= overrides the catalogue, also on the API.
    EXPECT_EQ(Fetch(sim(), "audio/452081022.m4a?fault=ignore-range").body, SimAudioBytes("452081022", 1000));
    EXPECT_EQ(Fetch(sim(), "revision/track/trackPageInfo?trackId=777&fault=500").status, 500);
}

TEST_F(SimServerTest, RequestLogKeepsTargetsAndHeadersInOrder) {
    Fetch(sim(), "revision/play/v1/audio?id=452081022&ptype=1",
          WithHeaders({"Zeta: last?", "Accept-Language: zh-cn", "Alpha:  a b ", "X-Gbk: \xc4\xe3\xba\xc3"}));
    Fetch(sim(), "tool/ffmpeg.zip?x=%20y", With([](FetchOptions& o) { o.head = true; }));
    const auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/revision/play/v1/audio?id=452081022&ptype=1");
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : requests[0].headers) {
        if (header.first != "Host" && header.first != "Accept") own.push_back(header);
    }
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"Zeta", "last?"}, {"Accept-Language", "zh-cn"}, {"Alpha", "a b"}, {"X-Gbk", "\xc4\xe3\xba\xc3"}};
    EXPECT_EQ(own, sent);
    EXPECT_EQ(requests[0].header("accept-language"), "zh-cn");
    EXPECT_FALSE(requests[0].hasHeader("Range"));
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].target, "/tool/ffmpeg.zip?x=%20y");

    sim().clearRequests();
    EXPECT_TRUE(sim().requests().empty());
}

TEST(SimServerHttp, PlainHttpWithRateLimitAndLatencyServesWholeBodies) {
    SimOptions options;
    options.http = true;
    options.rateBytesPerSecond = 400000;
    options.latencyMs = 50;
    SimServer sim(options);
    EXPECT_EQ(sim.baseUrl().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(sim.caFile().empty());
    const Reply reply = Fetch(sim, "blob/300001.bin", WithHeaders({"Range: bytes=1-"}));
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_TRUE(reply.body == Slice(SimAudioBytes("blob", 300001), 1, 300000));
    // The built-in demo catalogue answers without a catalogue file.
    const json list =
        json::parse(Fetch(sim, "revision/album/v1/getTracksList?albumId=16218431&pageNum=1").body);
    EXPECT_FALSE(list["data"]["tracks"].empty());
}

} // namespace
} // namespace sonavo::test
