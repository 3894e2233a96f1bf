// Page boxes read as integers, as the user may type them.
#include "jobs/page_numbers.h"

#include <gtest/gtest.h>

#include <climits>

#include "text/encoding.h"

namespace sonavo::jobs {
namespace {

TEST(PageNumbersTest, ReadIntegerTakesTheLeadingNumber) {
    struct Case {
        std::string text; // UTF-8
        int expected;
    };
    // Ordinary and full-width spaces before the number are skipped but a tab is not, so "\t3"
    // reads as 0. One sign may stand directly before the digits: "- 4" and "+-4" give 0. Digits
    // beyond the int range stop at INT_MAX or INT_MIN.
    const std::vector<Case> cases = {
        {"1", 1},
        {"12", 12},
        {"007", 7},
        {"", 0},
        {"a", 0},
        {"a2", 0},
        {"3a", 3},
        {"  5", 5},
        {"　5", 5},
        {"+4", 4},
        {"-4", -4},
        {"- 4", 0},
        {"+-4", 0},
        {"1 2", 1},
        {"1.9", 1},
        {"１２", 12},
        {"－３", -3},
        {"＋３", 3},
        {"１2３", 123},
        {"９９９９９９９９９９９", INT_MAX},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"\t3", 0},
        {"页3", 0},
    };
    // Each text is converted from UTF-8 before it is read; a failure prints the UTF-8 form.
    for (const Case& c : cases)
        EXPECT_EQ(ReadInteger(text::FromUtf8(c.text)), c.expected) << c.text;
}

TEST(PageNumbersTest, PageAddressAppendsTheNumber) {
    EXPECT_EQ(PageAddress("https://h/qinggan/1/", 3), "https://h/qinggan/1/p3/");
    EXPECT_EQ(PageAddress("https://h/qinggan/1/", -1), "https://h/qinggan/1/p-1/");
    // A page part already in the address stays: p2/ with 0 becomes p2/p0/.
    EXPECT_EQ(PageAddress("https://h/qinggan/1/p2/", 0), "https://h/qinggan/1/p2/p0/");
}

} // namespace
} // namespace sonavo::jobs
