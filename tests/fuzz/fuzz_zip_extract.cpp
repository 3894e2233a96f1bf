// Unpacking an arbitrary archive: nothing may appear outside the target folder and no
// symbolic link may be created.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_scratch.h"
#include "mp3/zip_extract.h"

namespace fs = std::filesystem;

// Extracts the input into an emptied target folder beside the archive, then checks the scratch
// root and the target, whatever the extraction returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = sonavo::fuzz::Scratch().path();
    const fs::path archive = root / "archive.zip";
    const fs::path target = root / "target";
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directory(target);
    sonavo::fuzz::WriteFile(archive, std::string(reinterpret_cast<const char*>(data), size));

    sonavo::mp3::ExtractZip(archive.string(), target.string());

    // An entry named "../x" that was written as named would land here as a third name and abort.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != archive && entry.path() != target) std::abort();
    // The walk does not follow folder links by default, so a link shows up as itself.
    for (const auto& entry : fs::recursive_directory_iterator(target))
        if (entry.is_symlink()) std::abort();
    fs::remove_all(target, ignored);
    return 0;
}
