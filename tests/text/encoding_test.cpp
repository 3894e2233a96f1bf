// GBK inside, UTF-8 at the edges: conversions must not depend on the process locale,
// lose no character and be safe to call from many threads at once.
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

using namespace sonavo::text;

namespace {

// Each row is checked in both directions, so every pair must survive the round trip exactly.
TEST(Encoding, ConvertsBothWays) {
    struct Case {
        std::string utf8;
        std::string gbk;
    };
    const Case cases[] = {
        {"", ""},
        {"abc/def\r\n", "abc/def\r\n"},
        {"中文", "\xD6\xD0\xCE\xC4"},
        {"Sonavo下载助手", "Sonavo\xCF\xC2\xD4\xD8\xD6\xFA\xCA\xD6"},
        {"　", "\xA1\xA1"},
        {"😀", "\x94\x39\xFC\x36"}, // outside GBK: a GB18030 four-byte sequence
        {"€", "\xA2\xE3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromUtf8(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(ToUtf8(c.gbk), c.utf8) << c.utf8;
    }
    EXPECT_EQ("引号"_gbk, "\xD2\xFD\xBA\xC5");
}

// Bytes that cannot be decoded become U+FFFD (EF BF BD) on the way to UTF-8 and a question mark on
// the way to GBK. In the last row 中 is kept, and the two bytes of the cut-off character give one
// question mark each.
TEST(Encoding, BadBytesAreReplacedAndTheRestKept) {
    struct Case {
        std::string from;
        bool toUtf8;
        std::string expected;
    };
    const Case cases[] = {
        {"a\xFF"
         "b",
         true,
         "a\xEF\xBF\xBD"
         "b"},
        {"a\xD6", true, "a\xEF\xBF\xBD"}, // lead byte cut off at the end
        {"\x80", true, "€"},              // the euro sign of code page 936
        {"a\xC3"
         "b",
         false, "a?b"},
        {"中\xE4\xB8", false, "\xD6\xD0?\?"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.toUtf8 ? ToUtf8(c.from) : FromUtf8(c.from), c.expected) << testing::PrintToString(c.from);
}

// A round adds 8 bytes of UTF-8 and 7 of GBK, 40000 and 35000 in all. As 7 is odd, cuts at powers
// of two shift through the pattern: 2048 = 292 * 7 + 4 falls inside the 😀.
TEST(Encoding, LongTextCrossesTheConversionBuffer) {
    std::string utf8;
    std::string gbk;
    for (int i = 0; i < 5000; ++i) {
        utf8 += "中😀a";
        gbk += "\xD6\xD0\x94\x39\xFC\x36"
               "a";
    }
    EXPECT_EQ(FromUtf8(utf8), gbk);
    EXPECT_EQ(ToUtf8(gbk), utf8);
}

TEST(Encoding, PathsIgnoreTheProcessLocale) {
    // Copied into a string because the next setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const std::string gbk = "/tmp/\xD6\xD0\xCE\xC4/\x94\x39\xFC\x36";
    const std::filesystem::path path = ToFsPath(gbk);
    EXPECT_EQ(path.native(), "/tmp/中文/😀");
    EXPECT_EQ(FromFsPath(path), gbk);
    EXPECT_EQ(FromFsPath(path.filename()), "\x94\x39\xFC\x36");
    // Reached even after a failed check, since EXPECT_EQ carries on; an ASSERT would return early
    // and leave the "C" locale to later tests.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(Encoding, ManyThreadsConvertAtOnce) {
    const std::string utf8 = "专辑/第1集 😀 标题";
    const std::string gbk = FromUtf8(utf8);
    // Each thread counts in its own element and the vector is not resized while they run, so no
    // lock is needed; the counts are read after the joins.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (FromUtf8(utf8) != gbk || ToUtf8(gbk) != utf8) ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
