// Header lines and cookie texts as a server (or a user's settings) may send them.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "text/header_text.h"

using namespace sonavo::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string sent = in.ConsumeRandomLengthString(256);
    const std::string separator = in.ConsumeRandomLengthString(4);
    const std::string headers = in.ConsumeRemainingBytesAsString();

    NormalizeHeaderNames(headers);
    HeaderLineName(headers);
    HeaderLineValue(headers);
    std::string received = CollectReceivedCookies(headers);
    MergeCookies(sent, received);
    CookieName(sent);
    RemoveDuplicateItems(headers, separator);
    Base64Encode(headers);
    return 0;
}
