// Byte counts as the progress lines show them: the window's captions say KB and MB, the
// command line's fetch KiB and MiB, both in steps of 1024.
#include "text/byte_text.h"

#include <gtest/gtest.h>

namespace sonavo::text {
namespace {

TEST(ByteTextTest, StepsOf1024WithOneDecimal) {
    constexpr double kKi = 1024;
    constexpr double kMi = kKi * kKi;
    struct Case {
        double bytes;
        ByteUnits units;
        const char* text;
    };
    const Case cases[] = {
        {0, ByteUnits::Short, "0 B"},
        {512, ByteUnits::Short, "512 B"},
        {1023, ByteUnits::Short, "1023 B"},
        {1024, ByteUnits::Short, "1.0 KB"},
        {830 * kKi, ByteUnits::Short, "830.0 KB"},
        {1048575, ByteUnits::Short, "1024.0 KB"}, // rounded up, but still below a MB
        {45.1 * kMi, ByteUnits::Short, "45.1 MB"},
        {12.44 * kMi, ByteUnits::Short, "12.4 MB"},
        {3 * kMi * kKi, ByteUnits::Short, "3.0 GB"},
        {2 * kMi * kMi, ByteUnits::Short, "2.0 TB"},
        {kMi * kMi * kKi, ByteUnits::Short, "1024.0 TB"}, // no larger step
        {0, ByteUnits::Binary, "0 B"},
        {1023, ByteUnits::Binary, "1023 B"},
        {1536, ByteUnits::Binary, "1.5 KiB"},
        {64 * kMi, ByteUnits::Binary, "64.0 MiB"},
        {1.25 * kMi * kKi, ByteUnits::Binary, "1.2 GiB"}, // printf rounds half to even
        {5 * kMi * kMi, ByteUnits::Binary, "5.0 TiB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ByteText(c.bytes, c.units), c.text) << c.bytes;
}

} // namespace
} // namespace sonavo::text
