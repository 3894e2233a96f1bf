// Request header lines and cookie texts kept between requests.
#include "text/encoding.h"
#include "text/header_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace sonavo::text;

namespace {

// Lines are parted at CR LF, and a line without a colon is dropped, blank ones included. The rest
// are joined again with no CR LF at the end, so "a:b\r\n" becomes "A:b". Upper case goes to the
// first character and to a letter after a hyphen, up to the first colon.
TEST(HeaderText, NormalizeHeaderNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"accept: a\r\n\r\nno colon here\r\nuser-agent: b", "Accept: a\r\nUser-Agent: b"},
        {"\r\ncontent-type: text/plain", "Content-Type: text/plain"},
        {"x-requested-with: a-b", "X-Requested-With: a-b"}, // the value is untouched
        {" accept: a", " accept: a"},                       // first character is the space
        {"a:b\r\n", "A:b"},
        {"referer: http://x/a-b:c", "Referer: http://x/a-b:c"},
        {"x-中-y: v"_gbk, "X-中-Y: v"_gbk},
        {"", ""},
        {"\r\n\r\n", ""},
    };
    // PrintToString shows CR and LF as escapes, so a failing case stays on one line of the report.
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeHeaderNames(c.in), c.out) << testing::PrintToString(c.in);
}

// Name and value part at the first ASCII colon, so "X-Time: 12:30" keeps "12:30" whole, and blanks
// around both are trimmed. Without a colon both are empty. The full-width colon and space in the
// GBK case are ordinary characters and stay in the name.
TEST(HeaderText, HeaderLineNameAndValue) {
    struct Case {
        std::string line;
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"X-Time: 12:30", "X-Time", "12:30"},
        {"  Host  :  a.b  ", "Host", "a.b"},
        {"no colon", "", ""},
        {":v", "", "v"},
        {"Name:", "Name", ""},
        {"名称：　值: 是"_gbk, "名称：　值"_gbk, "是"_gbk},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HeaderLineName(c.line), c.name) << c.line;
        EXPECT_EQ(HeaderLineValue(c.line), c.value) << c.line;
    }
}

// Lines as libcurl hands them over, one at a time with their CR LF.
TEST(HeaderText, ReceivedHeaderValue) {
    struct Case {
        std::string line;
        // nullopt means the line is not this header; an empty string means the header is there
        // with nothing after its colon.
        std::optional<std::string> value; // for the name Content-Length
    };
    const Case cases[] = {
        {"Content-Length: 1234\r\n", "1234"},
        {"content-length:\t1234 \t\r\n", "1234"},
        {"CONTENT-LENGTH:1234", "1234"},
        {"Content-Length:\r\n", ""},
        {"Content-Length : 1234\r\n", std::nullopt}, // no blank between the name and the colon
        {"Content-Length-X: 1\r\n", std::nullopt},
        {"Content-Location: a\r\n", std::nullopt},
        {"Content-Length", std::nullopt},
        {"HTTP/1.1 200 OK\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {"Content-Length: 　12　\r\n"_gbk, "　12　"_gbk}, // full-width spaces are part of the value
    };
    for (const Case& c : cases) {
        // Comparing two optionals also compares whether they hold a value, so a missing header
        // cannot pass for an empty one.
        const std::optional<std::string_view> value = ReceivedHeaderValue(c.line, "Content-Length");
        EXPECT_EQ(value, c.value) << testing::PrintToString(c.line);
    }
}

// Of a Set-Cookie line just the part before the first ';' is kept, trimmed, and the parts are
// joined with "; ". So "a=1; path=/" and "b=2" give "a=1; b=2". Unlike ReceivedHeaderValue, the
// name is matched with its case.
TEST(HeaderText, CollectReceivedCookies) {
    struct Case {
        std::string headers;
        std::string cookies;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
         "a=1; b=2"},
        {"HTTP/1.1 200 OK\r\nset-cookie: c=3\r\nSet-Cookie: d=4", "d=4"}, // the name must match exactly
        {"Set-Cookie:e=5", ""},                                           // no ": " after the name
        {"Content-Type: text/html\r\n", ""},
        {"", ""},
        {"Set-Cookie: sid=中文; HttpOnly\r\nSet-Cookie:  t=1 "_gbk, "sid=中文; t=1"_gbk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CollectReceivedCookies(c.headers), c.cookies) << testing::PrintToString(c.headers);
}

// The name ends at the first '=', so "a=b=c" gives "a"; an item without '=' is a name as a whole.
// Blanks are trimmed after the cut, as " a =1" shows.
TEST(HeaderText, CookieName) {
    struct Case {
        std::string item;
        std::string name;
    };
    const Case cases[] = {{"a=1", "a"},       {" a =1", "a"}, {"flag", "flag"},
                          {" flag ", "flag"}, {"=v", ""},     {"a=b=c", "a"}};
    for (const Case& c : cases)
        EXPECT_EQ(CookieName(c.item), c.name) << c.item;
}

// Received items come first, followed by the sent ones whose names were not received. With "a=1;
// b=2; c=3" sent and "c=4; a=5" received, a and c are replaced and b=2 goes to the end. The value
// "deleted" takes a cookie out of the result.
TEST(HeaderText, MergeCookies) {
    struct Case {
        std::string sent;
        std::string received;
        std::string merged;
        std::string receivedAfter; // trimmed in place, "; " at the end when it ended in ';'
    };
    const Case cases[] = {
        {"a=1; b=2", "b=3", "b=3; a=1", "b=3"},
        {"a=1; b=2", "a=deleted", "b=2", "a=deleted"},
        {"a=1;", "", "a=1", ""},
        {"", "", "", ""},
        {"  a=1  ", " b=2;", "b=2; a=1", "b=2; "},
        {"a=1; b=2", "b=2", "b=2; a=1", "b=2"},
        {"a=1", "a=2; a=3", "a=2; a=3", "a=2; a=3"}, // two new items of one name both stay
        {"", "a=1; a=1", "a=1", "a=1; a=1"},         // identical items once
        {"a=deleted; b=1", "", "b=1", ""},
        {"a=1; b=2; c=3", "c=4; a=5", "c=4; a=5; b=2", "c=4; a=5"},
    };
    for (const Case& c : cases) {
        // MergeCookies changes both arguments, so it works on copies and the case keeps its texts
        // for the failure message.
        std::string sent = c.sent;
        std::string received = c.received;
        const std::string result = MergeCookies(sent, received);
        EXPECT_EQ(result, c.merged) << c.sent << " + " << c.received;
        // The merged text is written back to the first argument as well as returned, ready to be
        // sent with the next request.
        EXPECT_EQ(sent, c.merged) << c.sent << " + " << c.received;
        EXPECT_EQ(received, c.receivedAfter) << c.sent << " + " << c.received;
    }
}

// Items are compared exactly, so a=1 and A=1 both stay, and the first of equal items keeps its
// place. An empty item counts too: "|a||a" holds "", "a", "", "a" and leaves "|a". A separator at
// the end adds no item.
TEST(HeaderText, RemoveDuplicateItems) {
    struct Case {
        std::string text;
        std::string separator;
        std::string expected;
    };
    const Case cases[] = {
        {"a; b; a", "; ", "a; b"},      {"", "; ", ""}, {"a|a|", "|", "a"}, {"|a||a", "|", "|a"},
        {"a=1; A=1", "; ", "a=1; A=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RemoveDuplicateItems(c.text, c.separator), c.expected) << c.text;
}

// Three bytes make four characters, and '=' fills a short last group. FF FE 00 splits into the
// six-bit values 63, 63, 56, 0, which are "//4A"; its length is passed because the zero byte would
// otherwise end the string. Sixty bytes give 80 characters, more than the 76 after which MIME
// encoders break a line.
TEST(HeaderText, Base64Encode) {
    struct Case {
        std::string bytes;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
        {"user:pass", "dXNlcjpwYXNz"},
        {std::string(60, 'a'),
         "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh"}, // no line
                                                                                              // breaks
    };
    for (const Case& c : cases)
        EXPECT_EQ(Base64Encode(c.bytes), c.encoded) << testing::PrintToString(c.bytes);
}

} // namespace
