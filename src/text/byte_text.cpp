/*
 * Turns a byte count into short text; both unit styles divide by 1024 and differ only in the
 * names.
 */
#include "text/byte_text.h"

#include <cstdio>
#include <iterator>

namespace sonavo::text {

std::string ByteText(double bytes, ByteUnits units) {
    static constexpr const char* kShort[] = {"B", "KB", "MB", "GB", "TB"};
    static constexpr const char* kBinary[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    const auto& names = units == ByteUnits::Binary ? kBinary : kShort;
    std::size_t unit = 0;
    // 1536 becomes "1.5 KB" in short units; the last name ends the loop, so 2048 TB stays in TB.
    while (bytes >= 1024 && unit + 1 < std::size(names)) {
        bytes /= 1024;
        ++unit;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, names[unit]);
    return buffer;
}

} // namespace sonavo::text
