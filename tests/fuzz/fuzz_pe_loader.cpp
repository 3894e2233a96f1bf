// The module loader's reading of an image: headers, section table, relocations, imports and
// exports. The entry is never called (callEntry off) and imports are bound to a function that
// is never run, so no byte of the fuzzed image is executed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "os/pe_loader.h"

using namespace sonavo::os;

namespace {

void NeverCalled() {
    std::abort();
}

// Large images are only parsed: mapping gigabytes per input would make fuzzing crawl.
constexpr std::uint32_t kMaxMappedImage = 64u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    const auto headers = ParseImageHeaders(image);
    if (!headers) return 0;
    if (headers->sizeOfImage > kMaxMappedImage) return 0;

    const ImportResolver resolver = [](std::string_view library, const ImportSymbol&) -> void* {
        return library.empty() ? nullptr : reinterpret_cast<void*>(&NeverCalled);
    };
    auto loaded = LoadImageFromMemory(image, resolver, LoadOptions{.callEntry = false});
    if (!loaded) return 0;
    if (loaded->initialized()) std::abort();
    FindExport(*loaded, "SkinAttach");
    FindExport(*loaded, "");
    FreeLoadedImage(loaded);
    return 0;
}
