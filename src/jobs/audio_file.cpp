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
    return os::WriteFileAtomically(targetPath, bytes);
}

} // namespace sonavo::jobs
