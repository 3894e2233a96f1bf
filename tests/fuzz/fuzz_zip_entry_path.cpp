// The path check of zip entry names: whatever it accepts is a plain relative path that stays
// inside the target folder.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mp3/zip_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto relative = sonavo::mp3::SafeEntryPath(name);
    if (!relative) return 0;
    if (relative->empty() || relative->front() == '/' || relative->back() == '/') std::abort();
    if (relative->find('\\') != std::string::npos) std::abort();
    std::size_t start = 0;
    while (start <= relative->size()) {
        std::size_t end = relative->find('/', start);
        if (end == std::string::npos) end = relative->size();
        const std::string_view part = std::string_view(*relative).substr(start, end - start);
        if (part.empty() || part == "." || part == "..") std::abort();
        start = end + 1;
    }
    return 0;
}
