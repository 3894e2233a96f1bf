// Cutting text between markers and the chained replacements, on arbitrary bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "text/text_helpers.h"

using namespace sonavo::text;

// Draws markers, replacements and numbers from the input, leaves the rest as the text, and checks
// only the length of the cuts; the replacement results are dropped, so those calls can fail only
// by a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string left = in.ConsumeRandomLengthString(16);
    const std::string right = in.ConsumeRandomLengthString(16);
    const std::string find2 = in.ConsumeRandomLengthString(8);
    const std::string replacement2 = in.ConsumeRandomLengthString(8);
    // Both ranges reach below zero, and start may also lie past the end of a short text.
    const long start = in.ConsumeIntegralInRange<long>(-4, 300);
    const long count = in.ConsumeIntegralInRange<long>(-2, 8);
    const bool ignoreCase = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();

    if (TextBetween(text, left, right, start, ignoreCase).size() > text.size()) std::abort();
    if (TextBetweenReverse(text, right, left, ignoreCase).size() > text.size()) std::abort();
    ReplaceMany(text, left, right, ReplacePair{find2, replacement2});
    // The three pairs cover both values present, no search text, and no replacement.
    ReplaceMany(text, count, start, !ignoreCase, left, right, ReplacePair{find2, replacement2},
                ReplacePair{std::nullopt, right}, ReplacePair{left, std::nullopt});
    return 0;
}
