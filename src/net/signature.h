// Detached Ed25519 signatures of downloaded archives and program files.
#pragma once

#include <string>

namespace sonavo::net {

// True when signature (the raw 64 bytes) verifies the file's bytes against the PEM public key.
bool VerifyFileSignature(const std::string& gbkPath, const std::string& signature, const std::string& publicKeyPem);

// Fetches address + ".sig" and verifies the file against the release key (os::ReleaseKeyPem()).
bool VerifyDownloadedFile(const std::string& gbkPath, const std::string& address);

} // namespace sonavo::net
