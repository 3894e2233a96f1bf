// The platform's endpoints, TrackAudioAddress and JsonDocument::LoadFromUrl against the
// simulator over HTTPS, with what was asked checked in the simulator's request log.
#include "net/endpoints.h"

#include <gtest/gtest.h>

#include <memory>

#include "net/json_document.h"
#include "support/sim_server.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

using test::SimServer;
using namespace text::literals;

// Ids above 2^53 and beyond 64 bits; titles with everything a file name cannot hold.
const char* kCatalogue = R"({
  "albums": [{"category": "qinggan", "albumId": "16218431", "nickname": "晚风 电台",
    "pages": [
      [{"trackId": "392140083", "title": "第1集 / \\ : * ? \" < > |", "size": 300},
       {"trackId": "9007199254740993", "title": "　全角　🎧 ", "size": 10},
       {"trackId": "123456789012345678901234567890", "title": "大编号", "size": 20}],
      []
    ],
    "pageFaults": {"3": "not-json", "4": "404", "5": "missing-fields"}}],
  "tracks": [
    {"trackId": 452081022, "title": "第二十集", "nickname": "主播", "size": 1000},
    {"trackId": 11, "title": "x", "audio": "no-src"},
    {"trackId": 12, "title": "x", "audio": "not-json"},
    {"trackId": 13, "title": "x", "audio": "404"},
    {"trackId": 14, "title": "x", "audio": "500"},
    {"trackId": 15, "title": "x", "audio": "missing-fields"},
    {"trackId": 16, "title": "x", "info": "missing-fields"}
  ]
})";

// One simulator serves the whole suite, and its request log is emptied before each test. Index 0
// in the log is therefore the first request of the running test, whatever ran before it.
class Endpoints : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::SimOptions options;
        options.catalogueJson = kCatalogue;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
    }
    // Ends the simulator with the suite instead of leaving it to the destruction of static objects
    // at program exit.
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override { sim_->clearRequests(); }

    static SimServer& sim() { return *sim_; }

  private:
    static inline std::unique_ptr<SimServer> sim_;
};

// The builders join text without percent-encoding: "a b&c" goes into the query unchanged, and an
// empty id leaves "id=" with nothing after it. Whoever calls them has to pass values that fit a
// query.
TEST_F(Endpoints, AddressesAreBuiltOnThePlatformHostWithValuesAsTheyStand) {
    const std::string base = "https://" + sim().host();
    const std::pair<std::string, std::string> cases[] = {
        {TrackListAddress("16218431", "3"),
         base + "/revision/album/v1/getTracksList?albumId=16218431&pageNum=3"},
        {AudioQueryAddress("452081022"), base + "/revision/play/v1/audio?id=452081022&ptype=1"},
        {TrackPageInfoAddress("392140083"), base + "/revision/track/trackPageInfo?trackId=392140083"},
        {AudioQueryAddress(""), base + "/revision/play/v1/audio?id=&ptype=1"},
        {TrackPageInfoAddress("a b&c"), base + "/revision/track/trackPageInfo?trackId=a b&c"},
    };
    for (const auto& [built, expected] : cases)
        EXPECT_EQ(built, expected);
}

TEST_F(Endpoints, TrackAudioAddressAsksTheAudioQueryAndGivesDataSrc) {
    EXPECT_EQ(TrackAudioAddress("452081022"), sim().baseUrl() + "audio/452081022.m4a");

    const auto requests = sim().requests();
    // Exactly one request: the address in the reply is handed back, and the audio behind it is not
    // fetched.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/revision/play/v1/audio?id=452081022&ptype=1");
    // A plain GET: no cookie, no referer of ours.
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
    EXPECT_FALSE(requests[0].hasHeader("Referer"));
}

// An empty string is the one sign of failure, whether the status, the JSON or the data is at
// fault, so a caller cannot tell these cases apart by the result.
TEST_F(Endpoints, TrackAudioAddressIsEmptyWhenTheReplyHasNoSource) {
    const std::pair<std::string, const char*> cases[] = {
        {"11", "no src in the reply"},
        {"12", "a body that is not JSON"},
        {"13", "404"},
        {"14", "500"},
        {"15", "no data members"},
        {"999999", "a track the platform does not know"},
        {"", "an empty id"},
    };
    for (const auto& [trackId, what] : cases) {
        EXPECT_EQ(TrackAudioAddress(trackId), "") << what;
        // Calling back() on an empty list is undefined, so the test stops here if no request went
        // out.
        ASSERT_FALSE(sim().requests().empty());
        // An empty result alone could also mean that nothing was asked. The logged target shows
        // that the query was sent, even for the empty id.
        EXPECT_EQ(sim().requests().back().target, "/revision/play/v1/audio?id=" + trackId + "&ptype=1");
    }
}

// Positions in a path count from 1, and both 0 and a position past the end read as empty text. Ids
// must keep their digits: 9007199254740993 is 2^53 + 1, which a double would turn into
// 9007199254740992.
TEST_F(Endpoints, TrackListPageReadByPathsAndPositions) {
    JsonDocument document;
    document.LoadFromUrl(TrackListAddress("16218431", "1"));
    // The paths below are worth reading only if the page holds its three tracks, so a different
    // count ends the test.
    ASSERT_EQ(document.Count("//data.tracks"), 3);
    const std::pair<std::string, std::string> cases[] = {
        {"//data.tracks[1].trackId", "392140083"},
        {"//data.tracks[2].trackId", "9007199254740993"},
        {"//data.tracks[3].trackId", "123456789012345678901234567890"},
        {"//data.tracks[1].title", "第1集 / \\ : * ? \" < > |"_gbk},
        {"//data.tracks[2].title", "　全角　🎧 "_gbk},
        {"//data.tracks[3].title", "大编号"_gbk},
        {"//data.tracks[4].title", ""},
        {"//data.tracks[0].title", ""},
        {"//data.albumId", "16218431"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(document.GetText(path), expected) << path;
    // Titles come back as GBK text of exactly the characters the server sent.
    EXPECT_EQ(text::ToUtf8(document.GetText("//data.tracks[2].title")), "　全角　🎧 ");
    EXPECT_EQ(sim().requests().at(0).target, "/revision/album/v1/getTracksList?albumId=16218431&pageNum=1");
}

// Each case first loads a page with three tracks into the same document. A count of 0 after the
// second load then proves that the old content was dropped, even when the new reply is an error or
// not JSON at all.
TEST_F(Endpoints, TrackListPagesThatGiveNoTracks) {
    struct Case {
        std::string albumId, page;
        const char* what;
    };
    const Case cases[] = {
        {"16218431", "2", "an empty page"},           {"16218431", "6", "a page past the end"},
        {"16218431", "3", "a body that is not JSON"}, {"16218431", "4", "404"},
        {"16218431", "5", "no data members"},         {"1", "1", "an album the platform does not know"},
    };
    for (const Case& c : cases) {
        // A new document per case, so nothing carries over from the one before.
        JsonDocument document;
        document.LoadFromUrl(TrackListAddress("16218431", "1"));
        ASSERT_EQ(document.Count("//data.tracks"), 3);
        document.LoadFromUrl(TrackListAddress(c.albumId, c.page)); // replaces what it held
        EXPECT_EQ(document.Count("//data.tracks"), 0) << c.what;
        EXPECT_EQ(document.GetText("//data.tracks[1].trackId"), "") << c.what;
    }
}

// The nickname comes from the track's own entry for 452081022 and from the album for 392140083.
// Missing fields and an unknown track both read as empty text. Expected values are written as GBK
// because GetText returns GBK.
TEST_F(Endpoints, TrackPageInformation) {
    struct Case {
        std::string trackId;
        std::string nickname, title;
    };
    const Case cases[] = {
        {"452081022", "主播"_gbk, "第二十集"_gbk},
        {"392140083", "晚风 电台"_gbk, "第1集 / \\ : * ? \" < > |"_gbk},
        {"16", "", ""},
        {"999999", "", ""},
    };
    for (const Case& c : cases) {
        JsonDocument document;
        document.LoadFromUrl(TrackPageInfoAddress(c.trackId));
        EXPECT_EQ(document.GetText("//data.userInfo.nickname"), c.nickname) << c.trackId;
        EXPECT_EQ(document.GetText("//data.trackInfo.title"), c.title) << c.trackId;
    }
}

} // namespace
} // namespace sonavo::net
