// The GBK text primitives on arbitrary bytes: every position they return lies in the text,
// and a match found is really there.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "text/encoding.h"
#include "text/gbk_text.h"

using namespace sonavo::text;

// Splits the input into search arguments and a text, then runs the primitives on that one text.
// Checked results abort on a broken rule; the other calls can fail only by crashing or through a
// sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string needle = in.ConsumeRandomLengthString(16);
    const std::string replacement = in.ConsumeRandomLengthString(16);
    // Negative, zero and past-the-end values are drawn on purpose.
    const long start = in.ConsumeIntegralInRange<long>(-4, 300);
    const long length = in.ConsumeIntegralInRange<long>(-4, 300);
    const bool ignoreCase = in.ConsumeBool();
    const bool limited = in.ConsumeBool();
    const long limit = in.ConsumeIntegralInRange<long>(-4, 300);
    const std::string text = in.ConsumeRemainingBytesAsString();

    // The length is checked before the step uses it, so a zero aborts instead of looping forever.
    for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
        const std::size_t n = CharLength(text, i);
        if (n != 1 && n != 2 && n != 4) std::abort();
    }

    // Positions count from 1 and -1 means no match: "c" in "abc" gives 3, compared at offset 2. A
    // match ignoring case may differ in bytes, so it skips that comparison.
    const long found = Find(text, needle, start, ignoreCase);
    if (found != -1) {
        if (found < 1 || static_cast<std::size_t>(found) > text.size()) std::abort();
        if (!needle.empty() && !ignoreCase && text.compare(found - 1, needle.size(), needle) != 0)
            std::abort();
    }
    const long last = limited ? FindFromEnd(text, needle, limit, ignoreCase) : FindFromEnd(text, needle);
    if (last != -1 && (last < 1 || static_cast<std::size_t>(last) > text.size())) std::abort();

    if (Middle(text, start, length).size() > text.size()) std::abort();
    // The two calls pass opposite case flags, so each input tries both.
    Replace(text, needle, replacement, start, std::nullopt, !ignoreCase);
    Replace(text, needle, replacement, start, length, ignoreCase);
    if (RemoveAllSpaces(text).size() > text.size()) std::abort();
    if (Trim(text).size() > text.size()) std::abort();
    StartsWith(text, needle);
    EndsWith(text, needle);
    if (AsciiUpper(text).size() != text.size()) std::abort();
    if (!EqualsIgnoreCase(text, AsciiUpper(text))) std::abort();
    // The same bytes are read first as GBK, then as UTF-8.
    FromUtf8(ToUtf8(text));
    ToUtf8(FromUtf8(text));
    return 0;
}
