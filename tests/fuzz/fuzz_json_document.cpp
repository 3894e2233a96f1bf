// Path queries on whatever a server returns as JSON.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "net/json_document.h"

// Loads arbitrary text as JSON and queries it even if loading failed; results are dropped, so only
// a crash or sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string path1 = in.ConsumeRandomLengthString(40);
    const std::string path2 = in.ConsumeRandomLengthString(40);
    const std::string json = in.ConsumeRemainingBytesAsString();

    sonavo::net::JsonDocument document;
    document.LoadFromText(json);
    document.Empty();
    // The fixed paths keep member and index steps exercised when the fuzzed ones are noise.
    for (const std::string& path :
         {path1, path2, std::string("//data.tracks[1].title"), std::string("//data")}) {
        document.GetText(path);
        document.Count(path);
    }
    return 0;
}
