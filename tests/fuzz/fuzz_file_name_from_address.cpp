// The file name taken from a download address, and a folder target completed with it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "net/segmented_downloader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::string target = in.ConsumeRandomLengthString(32);
    const std::string url = in.ConsumeRemainingBytesAsString();
    const std::string name = sonavo::net::FileNameFromAddress(url);
    if (name.size() > url.size()) std::abort();
    const std::string before = target;
    if (sonavo::net::CompleteTargetPath(url, target) && target.size() < before.size()) std::abort();
    return 0;
}
