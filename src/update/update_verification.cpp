#include "update/update_verification.h"

#include "net/signature.h"
#include "os/environment.h"
#include "os/files.h"

namespace sonavo::update {

std::optional<std::string> VerifyUpdateFile(const std::string& gbkPartPath, const std::string& address) {
    // Anything shorter is an error page or a cut file: not worth asking the server about.
    if (os::FileSize(gbkPartPath) < kSmallestUpdateFile) return std::nullopt;
    net::DownloadCheck check = net::VerifyDownloadedFile(gbkPartPath, address);
    if (check.authenticity != net::Authenticity::Verified) return std::nullopt;
    return std::move(check.signature);
}

bool MatchesKeptSignature(std::string_view bytes, std::string_view signature) {
    return net::VerifySignature(bytes, signature, os::ReleaseKeyPem());
}

} // namespace sonavo::update
