// The Content-Range of a 206 or 416 reply, read one way for every download of this program.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonavo::net {

// "bytes FIRST-LAST/TOTAL"; "*" in place of FIRST-LAST (a 416) or of TOTAL gives -1 there.
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};

// Nothing for a value that is not of that form, or whose LAST is before its FIRST.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// A whole decimal number, nothing else (no sign, no blanks); nothing when it does not fit.
std::optional<std::int64_t> ParseByteCount(std::string_view digits);

} // namespace sonavo::net
