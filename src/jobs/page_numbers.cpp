#include "jobs/page_numbers.h"

#include <climits>

namespace sonavo::jobs {

namespace {

// Full-width forms are the GBK pairs A3 xx with xx = the ASCII code + 0x80; A1 A1 is the space.
constexpr unsigned char kFullWidthLead = 0xA3;

// The ASCII form of the character at text[i] and its length; 0 when it has none.
char AsciiForm(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    length = 1;
    if (byte < 0x80) return static_cast<char>(byte);
    if (i + 1 >= text.size()) return 0;
    length = 2;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (byte == 0xA1 && second == 0xA1) return ' ';
    if (byte == kFullWidthLead && second >= 0xA1 && second <= 0xFE) return static_cast<char>(second - 0x80);
    return 0;
}

} // namespace

int ReadInteger(std::string_view text) {
    std::size_t i = 0;
    std::size_t length = 0;
    while (i < text.size() && AsciiForm(text, i, length) == ' ')
        i += length;
    bool negative = false;
    if (i < text.size()) {
        const char sign = AsciiForm(text, i, length);
        if (sign == '+' || sign == '-') {
            negative = sign == '-';
            i += length;
        }
    }
    long long value = 0;
    while (i < text.size()) {
        const char digit = AsciiForm(text, i, length);
        if (digit < '0' || digit > '9') break;
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (digit - '0');
        i += length;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

std::string PageAddress(std::string_view albumAddress, long long pageNumber) {
    return std::string(albumAddress) + "p" + std::to_string(pageNumber) + "/";
}

} // namespace sonavo::jobs
