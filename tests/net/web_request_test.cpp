/*
 * Sends requests through WebRequest, and through the RequestObject, JsonDocument and
 * SegmentedDownloader clients, to servers inside the test process, then compares what arrived
 * there with what came back. RawHttpListener speaks plain HTTP and keeps the raw head, so
 * spelling, blanks and order of header lines can be compared exactly; the simulator adds HTTPS,
 * certificates, faults and stalls. Many tests walk a table of cases: fill a WebRequestOptions,
 * call, then read the server's record. Results beyond the body come back through pointers in the
 * options, so the locals they point at must outlive the call. Simulator tests share one server and
 * the process environment, which is why the fixture resets both around them.
 */
#include "net/web_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <tuple>

#include "net/json_document.h"
#include "net/raw_http_listener.h"
#include "net/request_object.h"
#include "net/segmented_downloader.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

using test::HttpReply;
using test::RawHttpListener;
using test::RawRequest;
using namespace text::literals;

// Compared in two tests, once as a whole header line and once as a name and value, so a change to
// the default that is sent has to be made here too.
const std::string kUserAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// Every reply "ok"; the request is what the test looks at.
RawHttpListener::Responder Ok() {
    return [](const RawRequest&) { return HttpReply(200, "ok"); };
}

TEST(WebRequest, AddressOnlySendsExactlyTheFourDefaultHeadersInOrder) {
    RawHttpListener server(Ok());
    // The query is there so that both the request line and the Referer show that the address is
    // passed on whole.
    const std::string address = server.url("/audio/1.m4a?x=1");
    EXPECT_EQ(WebRequest(address), "ok");

    // Read after the call has returned, so the request is already recorded; the size assertion
    // guards the index below it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET /audio/1.m4a?x=1 HTTP/1.1");
    // Comparing the whole vector checks spelling, order and number at once: Host plus four
    // defaults, and a sixth line of any name would fail.
    const std::vector<std::string> expected = {"Host: " + server.hostPort(), "Accept: */*",
                                               "Referer: " + address, "Accept-Language: zh-cn",
                                               "User-Agent: " + kUserAgent};
    EXPECT_EQ(requests[0].headerLines(), expected);
}

TEST(WebRequest, MethodCodesChooseTheVerbAndFormContentType) {
    struct Case {
        int method;
        std::string verb;
        std::string contentType; // the line sent, empty when none
    };
    // Codes outside the known range, here -1 and 9, fall back to GET. POST alone gets a content
    // type by default; PUT does not, although it may carry a body too. Code 2 has its own test
    // below, since its reply has no body.
    const Case cases[] = {
        {-1, "GET", ""},   {9, "GET", ""},
        {0, "GET", ""},    {1, "POST", "Content-Type: application/x-www-form-urlencoded"},
        {3, "PUT", ""},    {4, "OPTIONS", ""},
        {5, "DELETE", ""},
    };
    RawHttpListener server(Ok());
    for (const Case& c : cases) {
        WebRequestOptions options;
        options.method = c.method;
        int status = 0;
        // The options keep the address of the local, and the call writes through it; status must
        // stay alive until the call is over.
        options.statusCode = &status;
        WebRequest(server.url("/m"), options);
        // Calls are made one after another, so the last recorded request belongs to this case. It
        // is copied because later checks go on using it.
        const RawRequest request = server.requests().back();
        SCOPED_TRACE(c.method);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(request.method(), c.verb);
        EXPECT_EQ(request.headerLine("Content-Type"), c.contentType);
        // With an Expect header a client announces that it waits for an interim 100 reply before
        // sending its body, so none may appear for any of these methods.
        EXPECT_EQ(request.headerLine("Expect"), "");
    }
}

TEST(WebRequest, HeadReturnsHeadersWithoutBody) {
    RawHttpListener server([](const RawRequest&) { return HttpReply(200, "", {"X-Probe: 1"}); });
    WebRequestOptions options;
    options.method = 2;
    std::string headers;
    options.responseHeaders = &headers;
    EXPECT_EQ(WebRequest(server.url("/h"), options), "");
    EXPECT_EQ(server.requests().at(0).method(), "HEAD");
    // The search includes the line ending, so it also shows that the headers come back with their
    // CRLFs and that the value ends after the 1.
    EXPECT_NE(headers.find("X-Probe: 1\r\n"), std::string::npos);
}

TEST(WebRequest, ExtraHeaderLines) {
    struct Case {
        std::string extraHeaders;
        std::vector<std::string> present; // exact lines
        std::vector<std::string> absent;  // header names
    };
    // Normalising touches names, not values: x-requested-with is capitalised after each hyphen
    // while its value a-b stays lower case. A Connection line asking for keep-alive is dropped
    // before sending, but one asking for close goes out.
    const Case cases[] = {
        // a lower-case accept line replaces the default and gets a capitalised name
        {"accept: text/html", {"Accept: text/html"}, {}},
        {"Connection: keep-alive\r\nx-requested-with: a-b", {"X-Requested-With: a-b"}, {"Connection"}},
        {"Connection: close", {"Connection: close"}, {}},
        // a given User-Agent and Referer win over the defaults
        {"user-agent: probe\r\nreferer: http://example.invalid/",
         {"User-Agent: probe", "Referer: http://example.invalid/"},
         {}},
    };
    RawHttpListener server(Ok());
    for (const Case& c : cases) {
        WebRequestOptions options;
        options.extraHeaders = c.extraHeaders;
        EXPECT_EQ(WebRequest(server.url("/x"), options), "ok");
        const RawRequest request = server.requests().back();
        SCOPED_TRACE(request.head);
        const auto lines = request.headerLines();
        // A count of exactly one fails both when the line is missing and when a default was added
        // beside the given line.
        for (const auto& line : c.present)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
        for (const auto& name : c.absent)
            EXPECT_EQ(request.headerLine(name), "") << name;
        // one line per header name: defaults are never added twice
        auto names = request.headerNames();
        // Sorting puts equal names next to each other, which is the one arrangement adjacent_find
        // can detect. The comparison is exact, so it relies on names having been brought to one
        // spelling.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    }
}

TEST(WebRequest, WithoutCompletionOrNormalisationHeadersGoAsGiven) {
    RawHttpListener server(Ok());
    WebRequestOptions options;
    options.extraHeaders = "x-lower: v";
    // With completion off none of the four defaults is added, and with normalisation off the
    // lower-case name survives.
    options.completeHeaders = false;
    options.normalizeHeaderNames = false;
    WebRequest(server.url("/"), options);
    // Host remains even so, because HTTP/1.1 requires it in a request.
    const std::vector<std::string> expected = {"Host: " + server.hostPort(), "x-lower: v"};
    EXPECT_EQ(server.requests().at(0).headerLines(), expected);
}

TEST(WebRequest, BodyTextGoesAsUtf8AndBytesTakePrecedence) {
    RawHttpListener server(Ok());
    // The explicit length is needed: built from the literal alone, the string would end at the
    // zero byte and hold just "a". The last byte, 0xff, is not valid UTF-8, so a text conversion
    // on the way could not leave these bytes unchanged.
    const std::string binary("a\0b\xff", 4);
    struct Case {
        std::optional<std::string> bodyText;
        std::optional<std::string> bodyBytes;
        std::string onWire;
    };
    // The first text is 9 bytes in GBK (5 for "name=" and 2 for each character) and 11 in UTF-8 (3
    // for each character). An engaged but empty bodyBytes does not take precedence, so the third
    // row sends its text.
    const Case cases[] = {
        {"name=中文"_gbk, std::nullopt, "name=中文"},
        {"ignored", binary, binary},
        {"used", std::string(), "used"},
    };
    for (const Case& c : cases) {
        WebRequestOptions options;
        options.method = 1;
        options.bodyText = c.bodyText;
        options.bodyBytes = c.bodyBytes;
        WebRequest(server.url("/post"), options);
        const RawRequest request = server.requests().back();
        EXPECT_EQ(request.body, c.onWire);
        // The length has to be that of the converted body: 11 in the first row, not the 9 bytes
        // the caller passed in.
        EXPECT_EQ(request.headerLine("Content-Length"), "Content-Length: " + std::to_string(c.onWire.size()));
    }
}

TEST(WebRequest, CookieHeaderAndPrefixRemoval) {
    struct Case {
        std::optional<std::string> cookies; // nullopt: not given
        bool merge;
        std::string sentLine; // the Cookie line on the wire, empty when none
        std::string cookiesAfter;
    };
    // Cutting "Cookie:" from "Cookie: a=1" leaves " a=1", and the sent line puts its own "Cookie:
    // " in front, hence two blanks. In the fourth row the wire still shows both blanks although
    // the caller's string ends up as "a=1", so the line is built before merging trims the string.
    // The prefix is matched in either case.
    const Case cases[] = {
        {std::nullopt, true, "", ""},
        {"", true, "Cookie:", ""},
        // the blank behind the removed prefix stays until merging trims it
        {"Cookie: a=1", false, "Cookie:  a=1", " a=1"},
        {"cookie: a=1", true, "Cookie:  a=1", "a=1"},
        {"a=1; b=2", true, "Cookie: a=1; b=2", "a=1; b=2"},
    };
    RawHttpListener server(Ok());
    for (const Case& c : cases) {
        std::string cookies = c.cookies.value_or("");
        WebRequestOptions options;
        // A null pointer and a pointer to an empty string mean different things: the first sends
        // no Cookie line, the second sends one without a value.
        if (c.cookies) options.cookies = &cookies;
        options.mergeCookies = c.merge;
        WebRequest(server.url("/c"), options);
        const RawRequest request = server.requests().back();
        SCOPED_TRACE(c.cookies.value_or("(not given)"));
        EXPECT_EQ(request.headerLine("Cookie"), c.sentLine);
        EXPECT_EQ(cookies, c.cookiesAfter);
    }
}

TEST(WebRequest, ReceivedCookiesAreCollectedAndMerged) {
    // The line spelled set-cookie turns up in no expected result: the name is matched with exact
    // case, so d=5 is left out. Attributes behind the first semicolon, such as path=/, are
    // dropped.
    RawHttpListener server([](const RawRequest&) {
        return HttpReply(200, "ok",
                         {"Set-Cookie: b=3; path=/", "Set-Cookie: c=4", "set-cookie: d=5",
                          "Set-Cookie: a=deleted; path=/"});
    });
    struct Case {
        std::optional<std::string> cookies;
        bool merge;
        std::string receivedAfter;
        std::string cookiesAfter;
    };
    // Second row, step by step: received cookies come first, so b=3 replaces b=2 and c=4 is new;
    // a=deleted removes a; e=6 was not received and is kept at the end, giving "b=3; c=4; e=6" in
    // both strings. When no cookies are given, or merging is off, the received list stays as it
    // came, a=deleted included.
    const Case cases[] = {
        {std::nullopt, true, "b=3; c=4; a=deleted", ""},
        {"a=1; b=2; e=6", true, "b=3; c=4; e=6", "b=3; c=4; e=6"},
        {"a=1; b=2", false, "b=3; c=4; a=deleted", "a=1; b=2"},
    };
    for (const Case& c : cases) {
        std::string cookies = c.cookies.value_or("");
        // Starts with text that no case expects, so appending to the old value instead of
        // replacing it would show.
        std::string received = "stale";
        WebRequestOptions options;
        if (c.cookies) options.cookies = &cookies;
        options.receivedCookies = &received;
        options.mergeCookies = c.merge;
        EXPECT_EQ(WebRequest(server.url("/set"), options), "ok");
        SCOPED_TRACE(c.cookies.value_or("(not given)"));
        EXPECT_EQ(received, c.receivedAfter);
        EXPECT_EQ(cookies, c.cookiesAfter);
    }
}

TEST(WebRequest, RedirectsFollowedOrNot) {
    // The two hops set different cookies, so the collected string tells which response it was
    // taken from.
    RawHttpListener server([](const RawRequest& request) {
        if (request.target() == "/start")
            return HttpReply(302, "moved", {"Location: /final", "Set-Cookie: hop=1"});
        return HttpReply(200, "final", {"Set-Cookie: end=2"});
    });
    struct Case {
        std::optional<bool> noRedirect;
        int status;
        std::string body;
        std::string cookies;
    };
    // An unset noRedirect behaves like false. When the redirect is followed, hop=1 from the first
    // response does not show up among the received cookies; when it is not, the 302 itself is the
    // result, with its own body and cookie.
    const Case cases[] = {
        {std::nullopt, 200, "final", "end=2"},
        {false, 200, "final", "end=2"},
        {true, 302, "moved", "hop=1"},
    };
    for (const Case& c : cases) {
        int status = 0;
        std::string headers, received;
        WebRequestOptions options;
        options.noRedirect = c.noRedirect;
        options.statusCode = &status;
        options.responseHeaders = &headers;
        options.receivedCookies = &received;
        EXPECT_EQ(WebRequest(server.url("/start"), options), c.body);
        EXPECT_EQ(status, c.status);
        // only the final response's headers, status line first
        EXPECT_EQ(headers.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << headers;
        // Searching from position 1 skips the leading status line; another "HTTP/" further on
        // would mean that the redirect's header block was kept as well.
        EXPECT_EQ(headers.find("HTTP/", 1), std::string::npos) << headers;
        EXPECT_EQ(received, c.cookies);
    }
}

TEST(WebRequest, ErrorStatusBodiesComeBackLikeAnyOther) {
    RawHttpListener server([](const RawRequest& request) {
        return request.target() == "/missing" ? HttpReply(404, "no such page") : HttpReply(500, "broken");
    });
    // Both tuples must have the same type for the braced list to be deduced. Their texts are plain
    // character pointers, but they are compared with a std::string, hence by content.
    for (const auto& [path, status, body] :
         {std::tuple{"/missing", 404, "no such page"}, std::tuple{"/error", 500, "broken"}}) {
        int got = 0;
        WebRequestOptions options;
        options.statusCode = &got;
        EXPECT_EQ(WebRequest(server.url(path), options), body);
        EXPECT_EQ(got, status);
    }
}

TEST(WebRequest, FailuresAreSilentWithStatusZero) {
    // Nothing listens; a listener that accepts and never answers; one that sends half a body.
    RawHttpListener silent([](const RawRequest&) { return std::string(); });
    // Promises 100 bytes, sends 9 and closes. The 9 bytes must not reach the caller: a body cut
    // short counts as a failure, just like no reply at all.
    RawHttpListener truncated([](const RawRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part");
    });
    const std::string addresses[] = {
        "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/a",
        silent.url("/stall"),
        truncated.url("/short"),
    };
    for (const auto& address : addresses) {
        // The outputs start with values that differ from the expected ones where possible, so one
        // the failing call forgot to reset is noticed.
        int status = -5;
        std::string headers = "old", received = "old", cookies = "a=1";
        WebRequestOptions options;
        options.statusCode = &status;
        options.responseHeaders = &headers;
        options.receivedCookies = &received;
        options.cookies = &cookies;
        // Bounds the case that accepts the connection and never answers.
        options.timeoutSeconds = 1;
        // GoogleTest allows one capture of a stream at a time, so each capture has to be ended by
        // its matching Get call in the same round. An early return in between would leave the
        // capture open.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(WebRequest(address, options), "") << address;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(headers, "");
        EXPECT_EQ(received, "a=1"); // only the old cookies, after merging
        EXPECT_EQ(cookies, "a=1");
    }
}

TEST(WebRequest, NamedProxyGetsTheRequestAndItsCredentials) {
    // The listener plays the proxy: the target host is never contacted.
    RawHttpListener proxy(Ok());
    struct Case {
        bool viaProxy;
        int credentialTarget;
        std::string proxyAuthorization;
    };
    // Target 1 sends the user and password to the proxy. With target 0 neither authorization line
    // appears, not even the one meant for the end server.
    const Case cases[] = {
        {true, 1, "Proxy-Authorization: Basic dXNlcjpwYXNz"},
        {true, 0, ""},
        {false, 1, ""}, // a user without a proxy sets no credentials
    };
    for (const Case& c : cases) {
        RawHttpListener direct(Ok());
        WebRequestOptions options;
        options.proxyUser = "user";
        options.proxyPassword = "pass";
        options.credentialTarget = c.credentialTarget;
        // Names under .invalid are reserved and do not resolve, so an "ok" for this address can
        // only have come through the proxy.
        const std::string address = c.viaProxy ? "http://sonavo.invalid/via" : direct.url("/direct");
        if (c.viaProxy) options.proxyAddress = proxy.hostPort();
        EXPECT_EQ(WebRequest(address, options), "ok");
        const RawRequest request = c.viaProxy ? proxy.requests().back() : direct.requests().back();
        if (c.viaProxy) {
            // A client sends a plain HTTP proxy the absolute address in the request line, where a
            // direct request carries just the path.
            EXPECT_EQ(request.target(), "http://sonavo.invalid/via");
        }
        EXPECT_EQ(request.headerLine("Proxy-Authorization"), c.proxyAuthorization);
        EXPECT_EQ(request.headerLine("Authorization"), "");
    }
}

TEST(WebRequest, SharedRequestObjectServesSeveralCalls) {
    // Echoing the path makes each body different, so a response left over from the previous call
    // on the same object would be noticed.
    RawHttpListener server([](const RawRequest& request) { return HttpReply(200, request.target()); });
    RequestObject shared;
    for (const std::string path : {"/one", "/two", "/three"}) {
        int status = 0;
        WebRequestOptions options;
        options.sharedRequest = &shared;
        options.statusCode = &status;
        // A negative time-out must not make the call fail: each request still has to finish with
        // 200.
        options.timeoutSeconds = -1;
        EXPECT_EQ(WebRequest(server.url(path), options), path);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(shared.Status(), 200); // the caller's object carries the last response
    }
    // Headers of one call do not leak into the next on the same object.
    EXPECT_EQ(server.requests().at(2).headerNames(),
              (std::vector<std::string>{"Host", "Accept", "Referer", "Accept-Language", "User-Agent"}));
}

TEST(WebRequest, CallsOnOneThreadShareOneConnection) {
    // Each call makes and drops its own request object, and each document its own; the
    // connection stays open between them.
    RawHttpListener server([](const RawRequest& request) {
        return request.target() == "/doc" ? test::KeepAliveReply(R"({"data": {"src": "x"}})")
                                          : test::KeepAliveReply(request.target());
    });
    for (int i = 1; i <= 20; ++i) {
        const std::string path = "/file/" + std::to_string(i);
        EXPECT_EQ(WebRequest(server.url(path)), path);
        // The documents are interleaved with the plain calls, so a document that opened a
        // connection of its own, or closed the shared one, would raise the connection count.
        if (i % 5 == 0) {
            JsonDocument document;
            document.LoadFromUrl(server.url("/doc"));
            EXPECT_EQ(document.GetText("//data.src"), "x");
        }
    }
    // 20 file requests plus one document at i = 5, 10, 15 and 20 make 24, all of them over a
    // single connection.
    EXPECT_EQ(server.requests().size(), 24u);
    EXPECT_EQ(server.connections(), 1);
}

// The same routine against the simulator over HTTPS, as the jobs use it; what was sent is read
// from the simulator's request log.
class WebRequestSim : public testing::Test {
  protected:
    // Also sets the upper bound in the stall test below, which allows half of it.
    static constexpr int kStallSeconds = 20;
    static void SetUpTestSuite() {
        test::SimOptions options;
        // The size has to agree with the 70000 passed to SimAudioBytes and compared in the tests
        // below.
        options.catalogueJson = R"({"tracks": [{"trackId": 452081022, "title": "t", "size": 70000}]})";
        options.stallSeconds = kStallSeconds;
        sim_ = std::make_unique<test::SimServer>(options);
    }
    // Without the reset the static pointer would keep the simulator until static destruction at
    // process exit.
    static void TearDownTestSuite() { sim_.reset(); }
    void SetUp() override {
        // Tests in this suite change or remove SONAVO_CA_FILE, while the others need the
        // simulator's certificate to be trusted, so the settings are put in place anew before
        // every test.
        sim_->useAsPlatform();
        // The log belongs to the shared server; tests that expect exactly one request, or none,
        // would otherwise count those of earlier tests.
        sim_->clearRequests();
    }
    void TearDown() override { sim_->useAsPlatform(); }

    static test::SimServer& sim() { return *sim_; }
    static std::string audioUrl() { return sim_->baseUrl() + "audio/452081022.m4a"; }

  private:
    static inline std::unique_ptr<test::SimServer> sim_;
};

TEST_F(WebRequestSim, AudioFetchSendsExactlyTheFourDefaultHeaders) {
    int status = 0;
    WebRequestOptions options;
    options.statusCode = &status;
    EXPECT_EQ(WebRequest(audioUrl(), options), test::SimAudioBytes("452081022", 70000));
    EXPECT_EQ(status, 200);

    const auto requests = sim().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/audio/452081022.m4a");
    // Vectors compare element by element, so the order of the headers counts here as well.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", sim().host()},       {"Accept", "*/*"},          {"Referer", audioUrl()},
        {"Accept-Language", "zh-cn"}, {"User-Agent", kUserAgent},
    };
    EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(WebRequestSim, MethodsHeadersAndCookiesAsLogged) {
    struct Case {
        int method;
        std::optional<std::string> extraHeaders;
        std::optional<std::string> cookies; // nullopt: not given
        std::string verb;
        std::vector<std::pair<std::string, std::string>> present; // name and value, "" for an empty value
        std::vector<std::string> absent;
    };
    // A caller's content-type replaces the form default of a POST instead of joining it. The log
    // holds parsed values, so the additional blank left by a removed "Cookie: " prefix, visible in
    // the raw test above, does not appear in the last row.
    const Case cases[] = {
        {9, std::nullopt, std::nullopt, "GET", {}, {"Content-Type", "Cookie"}},
        {-1, std::nullopt, std::nullopt, "GET", {}, {"Content-Type"}},
        {1, std::nullopt, std::nullopt, "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, {}},
        {1, "content-type: text/plain", std::nullopt, "POST", {{"Content-Type", "text/plain"}}, {}},
        {3, std::nullopt, std::nullopt, "PUT", {}, {"Content-Type"}},
        {0, "Connection: keep-alive", std::nullopt, "GET", {}, {"Connection"}},
        {0, "Connection: close", std::nullopt, "GET", {{"Connection", "close"}}, {}},
        {0, std::nullopt, "", "GET", {{"Cookie", ""}}, {}},
        {0, std::nullopt, "Cookie: a=1; b=2", "GET", {{"Cookie", "a=1; b=2"}}, {}},
    };
    for (const Case& c : cases) {
        sim().clearRequests();
        std::string cookies = c.cookies.value_or("");
        WebRequestOptions options;
        options.method = c.method;
        options.extraHeaders = c.extraHeaders;
        if (c.cookies) options.cookies = &cookies;
        WebRequest(audioUrl(), options);
        const auto requests = sim().requests();
        // Stops the test here, because the checks below index the first entry.
        ASSERT_EQ(requests.size(), 1u);
        SCOPED_TRACE(std::to_string(c.method) + " " + c.extraHeaders.value_or("") + " " +
                     c.cookies.value_or("-"));
        EXPECT_EQ(requests[0].method, c.verb);
        for (const auto& [name, value] : c.present) {
            // Presence is checked apart from the value, because the Cookie row expects an empty
            // value and that alone would not prove that the line was sent.
            EXPECT_TRUE(requests[0].hasHeader(name)) << name;
            EXPECT_EQ(requests[0].header(name), value) << name;
        }
        for (const auto& name : c.absent)
            EXPECT_FALSE(requests[0].hasHeader(name)) << name;
    }
}

TEST_F(WebRequestSim, ErrorAndBrokenReplies) {
    struct Case {
        std::string fault;
        int status;
        bool body; // a body comes back
    };
    // The status of a reply does not decide whether its body comes back; being incomplete does. A
    // reply without a length is still whole, which the byte comparison below confirms.
    const Case cases[] = {
        {"404", 404, true},        {"500", 500, true},       {"reset", 0, false},
        {"short-range", 0, false}, {"no-length", 200, true},
    };
    for (const Case& c : cases) {
        int status = -1;
        std::string headers = "old";
        WebRequestOptions options;
        options.statusCode = &status;
        options.responseHeaders = &headers;
        // Both ends of a range are inclusive, so this asks for 10000 bytes. The other cases pass
        // an engaged but empty string, which adds no header line.
        options.extraHeaders = c.fault == "short-range" ? "Range: bytes=0-9999" : "";
        const std::string body = WebRequest(audioUrl() + "?fault=" + c.fault, options);
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(!body.empty(), c.body);
        // Headers start as "old", so a failure has to clear them and a reply has to fill them.
        EXPECT_EQ(headers.empty(), c.status == 0);
        if (c.fault == "no-length") {
            EXPECT_EQ(body, test::SimAudioBytes("452081022", 70000));
        }
        if (c.status == 404) {
            EXPECT_EQ(headers.rfind("HTTP/1.1 404", 0), 0u) << headers;
        }
    }
}

TEST_F(WebRequestSim, StallEndsAtTheTimeoutWithNothing) {
    // Warm the shared connection first: a reused connection must be watched as well.
    ASSERT_FALSE(WebRequest(audioUrl()).empty());
    int status = -1;
    WebRequestOptions options;
    options.statusCode = &status;
    options.timeoutSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    // Same host as the warming request, so the open connection can be reused for the stalled one.
    EXPECT_EQ(WebRequest(audioUrl() + "?fault=stall", options), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0);
    // Ended by the time-out, not by the server giving up after its stall.
    EXPECT_GE(waited, std::chrono::seconds(1));
    // The accepted window runs from 1 second to 10, half of the 20 the server stalls; a call that
    // waited for the server to give up would fall outside it.
    EXPECT_LT(waited, std::chrono::seconds(kStallSeconds / 2));
}

TEST_F(WebRequestSim, CertificateMustBeTrusted) {
    // Another simulator's CA does not make this one's certificate trusted.
    test::SimServer other;
    struct Case {
        std::optional<std::string> caFile;
        int status;
    };
    // The order matters. The first success leaves an open connection, and the three failures after
    // it show that it is not reused once the trust settings differ. An unreadable CA file fails
    // the request rather than falling back to other roots. The last row shows that a failure is
    // not remembered.
    const Case cases[] = {
        {sim().caFile(), 200}, // a connection to reuse is left in the shared cache
        {std::nullopt, 0},     {other.caFile(), 0}, {"/nonexistent/ca.pem", 0}, {sim().caFile(), 200},
    };
    for (const Case& c : cases) {
        // Changed between calls in the running process, so the variable has to be consulted again
        // for each request and not just once at start.
        if (c.caFile)
            setenv("SONAVO_CA_FILE", c.caFile->c_str(), 1);
        else
            unsetenv("SONAVO_CA_FILE");
        int status = -1;
        WebRequestOptions options;
        options.statusCode = &status;
        const std::string body = WebRequest(audioUrl(), options);
        SCOPED_TRACE(c.caFile.value_or("(none)"));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body.empty(), c.status == 0);
    }
}

// A redirect may keep or raise the protection a request started with, never drop it: from
// https nothing follows a redirect to plain http, whichever of our clients asks.
TEST_F(WebRequestSim, RedirectsNeverLeaveHttpsForHttp) {
    RawHttpListener plain(Ok());
    const std::string toPlain = sim().baseUrl() + "redirect?to=" + plain.url("/audio/452081022.m4a");
    const std::string toSecure = sim().baseUrl() + "redirect?to=" + audioUrl();
    const std::string audio = test::SimAudioBytes("452081022", 70000);

    const auto webRequest = [](const std::string& url) {
        int status = 0;
        WebRequestOptions options;
        options.statusCode = &status;
        const std::string body = WebRequest(url, options);
        // Turns every status but 200 into an empty string, so one comparison covers a refused
        // redirect however it is reported.
        return status == 200 ? body : std::string();
    };
    EXPECT_EQ(webRequest(toPlain), "");
    EXPECT_EQ(webRequest(toSecure), audio);

    const auto jsonTitle = [](const std::string& url) {
        JsonDocument document;
        document.LoadFromUrl(url);
        return document.GetText("//data.trackInfo.title");
    };
    // The redirect target's own query goes escaped inside ours.
    const std::string escapedInfoPath = "revision/track/trackPageInfo%3FtrackId%3D452081022";
    // The listener's plain "ok" holds no title either, so an empty title alone does not show that
    // the redirect was refused; the connection count at the end settles it.
    EXPECT_EQ(jsonTitle(sim().baseUrl() + "redirect?to=" + plain.url("/" + escapedInfoPath)), "");
    EXPECT_EQ(jsonTitle(sim().baseUrl() + "redirect?to=" + sim().baseUrl() + escapedInfoPath), "t");

    test::SandboxDir sandbox;
    SegmentedDownloader downloader;
    std::string target = (sandbox.path() / "audio.m4a").string();
    EXPECT_EQ(downloader.Start(toPlain, target, 1, nullptr), -1);

    // One listener is the plain target for all three clients, so zero connections here covers each
    // of them.
    EXPECT_EQ(plain.connections(), 0);
}

// Worker threads are never joined, so some may still start requests while the process exits:
// the process-wide data they read (the trust settings among it) must still be there. A sanitizer
// build reports a read of destroyed data; another may crash.
TEST_F(WebRequestSim, RequestsWhileTheProcessExitsFindTheirSettings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process runs just this test
    // The threadsafe style starts the test program again and runs this test from its beginning up
    // to EXPECT_EXIT. The new process therefore has its own simulator and sets its own CA path
    // here.
    setenv("SONAVO_CA_FILE", sim().caFile().c_str(), 1);
    // What the threads hold when exit cuts them off is no leak of ours.
    const char* asanOptions = std::getenv("ASAN_OPTIONS");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string savedAsanOptions = asanOptions ? asanOptions : "";
    // Has to be set before EXPECT_EXIT, since the sanitizer reads its options when the new process
    // starts. A leak report would change the exit code the test compares.
    setenv("ASAN_OPTIONS", (savedAsanOptions + ":detect_leaks=0").c_str(), 1);
    EXPECT_EXIT(
        {
            std::atomic<int> done{0};
            const std::string url = audioUrl(); // the fixture goes with the exit
            for (int i = 0; i < 4; ++i) {
                std::thread([&done, url] {
                    // Has no way out on purpose; only the end of the process stops the thread.
                    for (;;) {
                        WebRequest(url);
                        ++done;
                    }
                }).detach();
            }
            test::waitFor([&] { return done.load() >= 8; }, std::chrono::seconds(30));
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    setenv("ASAN_OPTIONS", savedAsanOptions.c_str(), 1);
    unsetenv("SONAVO_CA_FILE");
}

TEST_F(WebRequestSim, TransferFailureTellsWhyNoWholeReplyCame) {
    struct Case {
        std::string address;
        std::optional<FailureKind> kind; // nothing: a whole reply
        int status;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/a", FailureKind::Connect, 0},
        {audioUrl() + "?fault=stall", FailureKind::TimedOut, 0}, // our own stall watch ends it
        {audioUrl() + "?fault=reset", FailureKind::CutShort, 0},
        {audioUrl() + "?fault=short-range", FailureKind::CutShort, 0},
        {audioUrl() + "?fault=404", std::nullopt, 404}, // a reply is a reply, whatever its status
        {audioUrl(), std::nullopt, 200},
    };
    // One object serves all cases in turn, so the last two also show that a new Open clears the
    // failure left by the case before.
    RequestObject request;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        request.SetTimeouts(1000, 1000, 1000, 1000);
        request.Open("GET", c.address);
        request.Send({});
        const auto& failure = request.TransferFailure();
        // Compared before the block below, so a failure that is missing or unexpected is still
        // reported when that block is skipped.
        EXPECT_EQ(failure.has_value(), c.kind.has_value());
        if (failure && c.kind) {
            EXPECT_EQ(failure->kind, *c.kind) << failure->reason;
            EXPECT_NE(failure->code, 0);
            EXPECT_FALSE(failure->reason.empty());
        }
        // What the callers before this outcome existed rely on.
        EXPECT_EQ(request.Status(), c.status);
        EXPECT_EQ(request.ResponseBody().empty(), c.status == 0);
        EXPECT_EQ(request.GetAllResponseHeaders().empty(), c.status == 0);
    }
}

TEST_F(WebRequestSim, BodySinkTakesTheBodyPieceByPiece) {
    RequestObject request;
    std::string received;
    int statusAtFirstPiece = 0;
    std::optional<std::string> lengthAtFirstPiece;
    request.Open("GET", audioUrl());
    request.SetBodySink([&](std::string_view piece) {
        // True only until the first append, so the two values are taken at the first piece. They
        // show that the status and headers are already readable inside the sink, before Send has
        // returned.
        if (received.empty()) {
            statusAtFirstPiece = request.Status();
            lengthAtFirstPiece = request.ResponseHeader("content-length");
        }
        received.append(piece);
        return true;
    });
    request.Send({});
    EXPECT_FALSE(request.TransferFailure());
    EXPECT_EQ(request.Status(), 200);
    // EXPECT_TRUE on the comparison, where EXPECT_EQ would print both 70000-byte strings on a
    // mismatch.
    EXPECT_TRUE(received == test::SimAudioBytes("452081022", 70000));
    EXPECT_TRUE(request.ResponseBody().empty()); // not kept a second time
    EXPECT_EQ(statusAtFirstPiece, 200);
    EXPECT_EQ(lengthAtFirstPiece, "70000");

    // A sink that cannot store the bytes ends the transfer.
    int pieces = 0;
    request.Open("GET", audioUrl());
    // Returns 1 < 2, true, for the first piece and 2 < 2, false, for the second. The count of
    // exactly 2 below therefore shows that the sink is not called again after refusing a piece.
    request.SetBodySink([&](std::string_view) { return ++pieces < 2; });
    request.Send({});
    ASSERT_TRUE(request.TransferFailure());
    EXPECT_EQ(request.TransferFailure()->kind, FailureKind::FileSystem);
    EXPECT_EQ(pieces, 2);
    // A 200 had already arrived, yet a transfer ended by its sink counts as failed, and its status
    // is reset to zero.
    EXPECT_EQ(request.Status(), 0);

    // Open forgets the sink: the next body is kept as before.
    request.Open("GET", audioUrl());
    request.Send({});
    EXPECT_FALSE(request.TransferFailure());
    EXPECT_EQ(request.ResponseBody().size(), 70000u);
}

TEST_F(WebRequestSim, StopTokenEndsATransfer) {
    // Asked for before the request goes out: nothing goes out.
    {
        std::stop_source stop;
        stop.request_stop();
        RequestObject request;
        request.Open("GET", audioUrl());
        request.SetStopToken(stop.get_token());
        request.Send({});
        ASSERT_TRUE(request.TransferFailure());
        EXPECT_EQ(request.TransferFailure()->kind, FailureKind::Stopped);
        EXPECT_TRUE(sim().requests().empty());
    }
    // Asked for while the server holds the body back: the transfer ends within about a second,
    // long before the stall or the time-out would end it.
    std::stop_source stop;
    std::atomic<bool> bytesCame{false};
    std::atomic<bool> ended{false};
    RequestObject request;
    // Longer than the 10 seconds waited below, so a time-out cannot be mistaken for the effect of
    // the stop.
    request.SetTimeouts(15000, 15000, 15000, 15000);
    request.Open("GET", audioUrl() + "?fault=stall");
    request.SetStopToken(stop.get_token());
    // The assignment yields true, so the sink records that bytes came and lets the transfer go on.
    // The flag makes sure that the stop is requested in the middle of a body and not before the
    // request went out.
    request.SetBodySink([&](std::string_view) { return bytesCame = true; });
    // Send blocks until the transfer ends, so it runs on a thread of its own while this one
    // requests the stop.
    std::thread sending([&] {
        request.Send({});
        ended = true;
    });
    const bool stalled = test::waitFor([&] { return bytesCame.load(); }, std::chrono::seconds(10));
    stop.request_stop();
    const auto asked = std::chrono::steady_clock::now();
    const bool endedInTime = test::waitFor([&] { return ended.load(); }, std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - asked;
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable terminates the process. After the join the request can also be read
    // here without a race.
    sending.join();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(endedInTime);
    EXPECT_LT(took, std::chrono::seconds(3));
    ASSERT_TRUE(request.TransferFailure());
    EXPECT_EQ(request.TransferFailure()->kind, FailureKind::Stopped);
    EXPECT_EQ(request.Status(), 0);
}

TEST(WebRequest, PreparedRequestSendsWhatWebRequestSends) {
    RawHttpListener server(Ok());
    WebRequestOptions options;
    options.extraHeaders = "x-probe: 1\r\nConnection: keep-alive";
    std::string cookies = "Cookie: a=1";
    options.cookies = &cookies;
    WebRequest(server.url("/same"), options);

    // The first call rewrote the string through the pointer in the options, so it is set again to
    // give both requests the same input.
    cookies = "Cookie: a=1";
    RequestObject request;
    PrepareWebRequest(request, server.url("/same"), options);
    request.Send({});
    // Preparing removes the prefix and nothing more; the blank behind it stays, since trimming
    // belongs to merging.
    EXPECT_EQ(cookies, " a=1"); // rewritten as WebRequest rewrites it

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The head is compared as one text, so the request line and the spelling, order and number of
    // the header lines all have to agree.
    EXPECT_EQ(requests[1].head, requests[0].head);
}

TEST(RequestObject, OneConnectLimitCoversResolvingAndConnecting) {
    struct Case {
        long resolveMs, connectMs, limitMs;
    };
    // Each row expects the larger of the two values: 5000 and 1000 give 5000 rather than 6000, and
    // a resolve time of -1 gives way to 2000. When both are zero the limit is zero.
    const Case cases[] = {
        {15000, 15000, 15000}, // the same time-out for every phase is the limit, not twice it
        {0, 60000, 60000},     // a fresh object: no resolve limit of its own
        {5000, 1000, 5000},    {0, 0, 0}, {-1, 2000, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.resolveMs) + " + " + std::to_string(c.connectMs));
        EXPECT_EQ(ConnectLimitMs(c.resolveMs, c.connectMs), c.limitMs);
    }
}

} // namespace
} // namespace sonavo::net
