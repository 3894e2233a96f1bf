// The profile-file reader on an arbitrary file, and a write into it followed by a read back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "fuzz_scratch.h"
#include "os/profile_file.h"

using namespace sonavo;

// Takes section, key, value and a buffer size from the input and makes the remaining bytes the
// file, so one input steers both the lookup and the content it searches.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = in.ConsumeRandomLengthString(16);
    const std::string key = in.ConsumeRandomLengthString(16);
    const std::string value = in.ConsumeRandomLengthString(16);
    const std::size_t bufferSize = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    const std::string content = in.ConsumeRemainingBytesAsString();

    const auto file = fuzz::Scratch().path() / "profile.ini";
    fuzz::WriteFile(file, content);
    const std::string path = file.string();
    os::ReadProfileString(path, section, key, "default");
    // A result must be shorter than its buffer: size 1 allows only an empty string, and size 0 is
    // skipped since any length would abort.
    if (bufferSize > 0 && os::ReadProfileString(path, section, key, {}, bufferSize).size() >= bufferSize)
        std::abort();
    // The reads above need the raw content, so the write comes after them.
    os::WriteProfileString(path, section, key, value);
    os::ReadProfileString(path, section, key);
    return 0;
}
