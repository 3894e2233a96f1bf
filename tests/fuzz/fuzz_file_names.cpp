// The file-name cleaning of the album and single-track jobs on arbitrary platform texts:
// no cleaned name holds a character a file name may not hold, no folder or author name is "."
// or "..", and a fitted name stays within the longest name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/file_names.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

using namespace sonavo::jobs;

namespace {

// Titles always get a suffix, so only folder and author names must not be "." or "..".
void CheckClean(std::string_view name, bool wholeName) {
    if (wholeName && (name == "." || name == "..")) std::abort();
    for (std::size_t i = 0; i < name.size(); i += sonavo::text::CharLength(name, i)) {
        if (sonavo::text::CharLength(name, i) != 1) continue;
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F ||
            std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string suffix = in.ConsumeRandomLengthString(8);
    const std::size_t reserve = in.ConsumeIntegralInRange<std::size_t>(0, kTemporaryNameReserve);
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::pair<std::string, bool> names[] = {{CleanAlbumFolder(text), true},
                                                  {CleanAuthor(text), true},
                                                  {WithoutDotName(RemoveForbiddenCharacters(text)), true},
                                                  {CleanAlbumTitle(text), false},
                                                  {CleanTrackTitle(text), false}};
    for (const auto& [name, wholeName] : names) {
        CheckClean(name, wholeName);
        const std::string fitted = FitName(name, suffix, reserve);
        const std::size_t suffixBytes = sonavo::text::ToUtf8(suffix).size();
        if (suffixBytes + reserve <= kMaxNameBytes &&
            sonavo::text::ToUtf8(fitted).size() + reserve > kMaxNameBytes)
            std::abort();
    }
    return 0;
}
