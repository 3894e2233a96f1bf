// Page numbers as the user types them into the page boxes.
#pragma once

#include <string>
#include <string_view>

namespace sonavo::jobs {

// Reads a GBK text as an integer: leading spaces (half- and full-width) are skipped, a sign
// may come first, full-width digits and signs count like their half-width forms, reading
// stops at the first other character, and a text without a leading number reads as 0.
// Values beyond the int range are held at its ends.
int ReadInteger(std::string_view text);

// album address + "p" + page number + "/"
std::string PageAddress(std::string_view albumAddress, long long pageNumber);

} // namespace sonavo::jobs
