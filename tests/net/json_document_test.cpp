/*
 * Checks how JsonDocument turns JSON into path lookups, from text in memory and over HTTP. Text
 * cases load a string and then ask GetText and Count for values. Network cases start a
 * RawHttpListener on the loopback address whose handler picks a reply by request target, then load
 * from it with LoadFromUrl or Load. A failed load has to leave the document empty, so many cases
 * put valid content in first and check that it is gone. JSON goes in as UTF-8, while paths and
 * returned text are GBK, hence the _gbk literals.
 */
#include "net/json_document.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "net/raw_http_listener.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

using test::HttpReply;
using test::RawHttpListener;
using test::RawRequest;
using namespace text::literals;

// Track ids above 2^53 cannot pass through a double unchanged.
const std::string kDocument = R"({
  "版本": "2.0",
  "更新说明": "修复了下载\n问题",
  "乕乚": "member name whose second bytes look like brackets",
  "data": {
    "src": "https://audio.example/a.m4a",
    "tracks": [
      {"trackId": 452081022, "title": "第一集"},
      {"trackId": 9007199254740993, "title": "two"},
      {"trackId": 18446744073709551615, "title": "max"},
      {"trackId": 123456789012345678901234567890, "title": "beyond 64 bits"}
    ],
    "below": -9223372036854775809,
    "neg": -42,
    "pi": 3.14159,
    "big": 1e21,
    "tiny": 0.0001,
    "flag": true,
    "off": false,
    "none": null,
    "empty": [],
    "nested": [[1, 2], [3]],
    "obj": {"名": "值", "n": 1},
    "userInfo": {"nickname": "主播"}
  }
})";

class JsonDocumentText : public testing::Test {
  protected:
    // Runs before each test on a newly built fixture, so a test that overwrites the document
    // cannot affect the next one.
    void SetUp() override { document.LoadFromText(kDocument); }
    JsonDocument document;
};

TEST_F(JsonDocumentText, GetTextFollowsPaths) {
    // Positions in brackets count from 1: tracks[1] is the entry with trackId 452081022, and
    // tracks[0] finds nothing. The leading "//" may be left out, as the first two rows show.
    // Numbers must keep their digits: 9007199254740993 is 2^53 + 1 and would change if it went
    // through a double, and 1e21 is written out in full. Objects and arrays come back as compact
    // JSON with the members in document order. A null reads as empty text, just like a missing
    // member, and names are case-sensitive.
    const std::pair<std::string, std::string> cases[] = {
        {"版本"_gbk, "2.0"},
        {"//版本"_gbk, "2.0"},
        {"更新说明"_gbk, "修复了下载\n问题"_gbk},
        {"乕乚"_gbk, "member name whose second bytes look like brackets"},
        {"//data.src", "https://audio.example/a.m4a"},
        {"//data.userInfo.nickname", "主播"_gbk},
        {"//data.tracks[1].trackId", "452081022"},
        {"//data.tracks[1].title", "第一集"_gbk},
        {"//data.tracks[2].trackId", "9007199254740993"},
        {"//data.tracks[3].trackId", "18446744073709551615"},
        {"//data.tracks[4].trackId", "123456789012345678901234567890"},
        {"//data.tracks[4].title", "beyond 64 bits"},
        {"//data.below", "-9223372036854775809"},
        {"//data.neg", "-42"},
        {"//data.pi", "3.14159"},
        {"//data.big", "1000000000000000000000"},
        {"//data.tiny", "0.0001"},
        {"//data.flag", "true"},
        {"//data.off", "false"},
        {"//data.nested[1][2]", "2"},
        {"//data.nested[2]", "[3]"},
        {"//data.obj", R"({"名":"值","n":1})"_gbk},
        // paths that lead nowhere
        {"//data.none", ""},
        {"//data.missing", ""},
        {"//data.src.deeper", ""},
        {"//data.tracks[0].title", ""},
        {"//data.tracks[5].title", ""},
        {"//data.tracks[-1].title", ""},
        {"//data.tracks[x].title", ""},
        {"//data.tracks[1", ""},
        {"//data.tracks[1]title", ""},
        {"//data.obj[1]", ""},
        {"//Data.src", ""},
    };
    // The path is converted to UTF-8 for the failure message because the table holds it in GBK.
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(document.GetText(path), expected) << text::ToUtf8(path);
}

TEST_F(JsonDocumentText, CountGivesArrayLengths) {
    // Only arrays have a length here. An object, a string and a missing member all count as 0, and
    // so does "//", because the root of this document is an object. The path nested[1] leads to
    // [1, 2], hence 2.
    const std::pair<std::string, int> cases[] = {
        {"//data.tracks", 4}, {"//data.nested", 2}, {"//data.nested[1]", 2}, {"//data.empty", 0},
        {"//data.obj", 0},    {"//data.src", 0},    {"//data.missing", 0},   {"//", 0},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(document.Count(path), expected) << path;
}

TEST_F(JsonDocumentText, TextThatIsNotJsonEmptiesTheDocument) {
    ASSERT_FALSE(document.Empty());
    // Covers empty input, input cut off midway, markup, bytes that are not valid UTF-8, a trailing
    // comma and extra text after a complete value. None of them may leave a partly read document
    // behind.
    for (const std::string bad : {"", "{\"data\": ", "<html>502</html>", "{\"a\": \"\xff\xfe\"}", "[1,]",
                                  "{\"a\": 1} trailing", "{\"a\": [1, {\"b\": 2}"}) {
        // Filling the document again before each bad text matters: otherwise it would still be
        // empty from the previous round, and the check would pass even if a failed load kept the
        // old content.
        document.LoadFromText(kDocument);
        document.LoadFromText(bad);
        EXPECT_TRUE(document.Empty()) << bad;
        EXPECT_EQ(document.GetText("//data.src"), "");
        EXPECT_EQ(document.Count("//data.tracks"), 0);
    }
}

// A reply nested absurdly deep is no document (reading it back as text once ran out of stack);
// nesting of a sane depth is still read, also as text.
TEST(JsonDocument, NestingDepthIsBounded) {
    // Depth 2 gives {"data": {"title": [[1]]}}, which is four levels with the two outer objects.
    const auto nested = [](std::size_t depth) {
        return R"({"data": {"title": )" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}}";
    };
    struct Case {
        std::size_t depth; // of the title's arrays; the document adds two levels
        bool readable;
    };
    // The limit is 512 levels in total. Depth 510 plus the two outer objects makes 512 and is
    // read; 511 makes 513 and is refused.
    const Case cases[] = {{1, true}, {300, true}, {510, true}, {511, false}, {80000, false}, {200000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        JsonDocument document;
        document.LoadFromText(nested(c.depth));
        EXPECT_EQ(document.Empty(), !c.readable);
        const std::string title = document.GetText("//data.title");
        EXPECT_EQ(title, c.readable ? std::string(c.depth, '[') + "1" + std::string(c.depth, ']') : "");
        // Whatever the depth, the outermost array holds exactly one element, so a readable title
        // counts 1.
        EXPECT_EQ(document.Count("//data.title"), c.readable ? 1 : 0);
        // Deep objects as well as deep arrays.
        std::string objects;
        // Each round opens one more object, so depth 2 ends up as {"a":{"a":1}}. The same two
        // outer levels apply, so the limit falls at the same depth as for arrays.
        for (std::size_t i = 0; i < c.depth; ++i)
            objects += R"({"a":)";
        objects += "1" + std::string(c.depth, '}');
        document.LoadFromText(R"({"data": {"title": )" + objects + "}}");
        EXPECT_EQ(document.Empty(), !c.readable);
    }
}

TEST(JsonDocument, RootArrayIsReachedByPosition) {
    JsonDocument document;
    document.LoadFromText(R"([{"a": "x"}, {"a": "y"}])");
    // With nothing after it, "//" means the root itself, so a root array can be counted and
    // indexed directly.
    EXPECT_EQ(document.Count("//"), 2);
    EXPECT_EQ(document.GetText("//[2].a"), "y");
}

TEST(JsonDocument, LoadFromUrlKeepsOnlyGoodReplies) {
    RawHttpListener server([](const RawRequest& request) {
        const std::string json = R"({"data": {"src": "found"}})";
        const std::string target = request.target();
        if (target == "/ok") return HttpReply(200, json, {"Content-Type: application/json"});
        if (target == "/moved") return HttpReply(301, "", {"Location: /ok"});
        // The error replies carry the same valid JSON as /ok, so only the status code can be the
        // reason for refusing them.
        if (target == "/missing") return HttpReply(404, json);
        if (target == "/error") return HttpReply(500, json);
        return HttpReply(200, "<html>not json</html>");
    });
    struct Case {
        std::string address;
        std::string src;
    };
    const Case cases[] = {
        {server.url("/ok"), "found"},
        {server.url("/moved"), "found"},
        {server.url("/missing"), ""},
        {server.url("/error"), ""},
        {server.url("/html"), ""},
        {"http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/down", ""},
    };
    for (const Case& c : cases) {
        JsonDocument document;
        // The old value shows that a failed load clears the document instead of leaving the
        // previous content readable.
        document.LoadFromText(R"({"data": {"src": "stale"}})");
        document.LoadFromUrl(c.address);
        EXPECT_EQ(document.GetText("//data.src"), c.src) << c.address;
        EXPECT_EQ(document.Empty(), c.src.empty()) << c.address;
    }
    // A plain GET: no cookies, no headers of our own.
    for (const RawRequest& request : server.requests()) {
        EXPECT_EQ(request.method(), "GET");
        // The list must match exactly, so one extra header fails the test. The request that
        // follows the redirect from /moved is checked too.
        EXPECT_EQ(request.headerNames(), std::vector<std::string>{"Host"}) << request.head;
    }
}

TEST(JsonDocument, LoadTellsWhyTheDocumentIsEmpty) {
    RawHttpListener server([](const RawRequest& request) {
        const std::string json = R"({"data": {"src": "found"}})";
        const std::string target = request.target();
        if (target == "/ok") return HttpReply(200, json);
        if (target == "/moved") return HttpReply(301, "", {"Location: /ok"});
        if (target == "/missing") return HttpReply(404, json);
        if (target == "/busy") return HttpReply(503, json, {"Retry-After: 7"});
        // Promises 100 bytes but sends only 7, so the load has to report CutShort rather than
        // treat the fragment as bad JSON.
        if (target == "/cut")
            return std::string(
                "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"data\"");
        return HttpReply(200, "<html>not json</html>");
    });
    struct Case {
        std::string address;
        std::optional<FailureKind> kind; // nothing: loaded
        // Set only when the status is itself the failure: /html answers 200, yet its BadReply
        // carries 0.
        int httpStatus;
        std::optional<std::chrono::milliseconds> retryAfter;
    };
    const Case cases[] = {
        {server.url("/ok"), std::nullopt, 0, std::nullopt},
        {server.url("/moved"), std::nullopt, 0, std::nullopt},
        {server.url("/missing"), FailureKind::HttpStatus, 404, std::nullopt},
        {server.url("/busy"), FailureKind::HttpStatus, 503, std::chrono::seconds(7)},
        {server.url("/html"), FailureKind::BadReply, 0, std::nullopt},
        {server.url("/cut"), FailureKind::CutShort, 0, std::nullopt},
        {"http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/down", FailureKind::Connect, 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        JsonDocument document;
        document.LoadFromText(R"({"data": {"src": "stale"}})");
        const Status loaded = document.Load(c.address);
        EXPECT_EQ(loaded.ok(), !c.kind.has_value());
        EXPECT_EQ(document.GetText("//data.src"), c.kind ? "" : "found");
        // There is a failure to examine only if one was both expected and reported; a mismatch has
        // already been recorded by the checks above.
        if (loaded.ok() || !c.kind) continue;
        EXPECT_EQ(loaded.failure().kind, *c.kind) << loaded.failure().reason;
        EXPECT_EQ(loaded.failure().httpStatus, c.httpStatus);
        EXPECT_EQ(loaded.failure().retryAfter, c.retryAfter);
    }
}

TEST(JsonDocument, LoadEndsSoonAfterAStop) {
    RawHttpListener silent([](const RawRequest&) { return std::string(); }); // never answers
    std::stop_source stop;
    std::optional<Status> loaded;
    // Set after the result is stored, so the test thread can poll it without touching the optional
    // while the loading thread may still be writing it.
    std::atomic<bool> ended{false};
    std::thread loading([&] {
        JsonDocument document;
        loaded.emplace(document.Load(silent.url("/slow"), stop.get_token()));
        ended = true;
    });
    // Waits until the request has reached the listener, so that the stop interrupts a load already
    // waiting for its reply rather than one that has not begun.
    const bool asked = test::waitFor([&] { return !silent.requests().empty(); }, std::chrono::seconds(10));
    stop.request_stop();
    // Well within the document's own 15 s time-out.
    const bool endedInTime = test::waitFor([&] { return ended.load(); }, std::chrono::seconds(5));
    // The join must come before the ASSERT lines. A failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process. The lambda also uses
    // local variables by reference, so it has to finish before they go.
    loading.join();
    ASSERT_TRUE(asked);
    ASSERT_TRUE(endedInTime);
    ASSERT_FALSE(loaded->ok());
    EXPECT_EQ(loaded->failure().kind, FailureKind::Stopped);
}

} // namespace
} // namespace sonavo::net
