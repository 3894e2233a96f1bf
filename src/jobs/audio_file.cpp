#include "jobs/audio_file.h"

#include "net/web_request.h"
#include "os/files.h"

namespace sonavo::jobs {

std::optional<std::string> FetchAudio(const std::string& audioAddress) {
    int status = 0;
    net::WebRequestOptions options;
    options.statusCode = &status;
    std::string bytes = net::WebRequest(audioAddress, options);
    if (status < 200 || status > 299 || bytes.empty()) return std::nullopt;
    return bytes;
}

bool StoreAudio(const std::string& targetPath, const std::string& bytes) {
    // A track replacing a stored file waits for the disk, so a power cut never leaves neither;
    // a new one does not: waiting for every file of an album costs more than its download,
    // and what a power cut may cut short is only the new file, fetched again by the next run.
    return os::WriteFileAtomically(targetPath, bytes, nullptr, os::WriteSync::WhenReplacing);
}

} // namespace sonavo::jobs
