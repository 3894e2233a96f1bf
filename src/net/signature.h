// Detached Ed25519 signatures of downloaded archives and program files.
#pragma once

#include <string>
#include <string_view>

namespace sonavo::net {

// True when signature (the raw 64 bytes) verifies bytes against the PEM public key.
bool VerifySignature(std::string_view bytes, std::string_view signature, std::string_view publicKeyPem);

// The same for the file's bytes; false when the file cannot be read.
bool VerifyFileSignature(const std::string& gbkPath, const std::string& signature,
                         const std::string& publicKeyPem);

enum class Authenticity {
    Verified,
    // No answer about the signature: no connection, a time-out, a server error. Nothing is known
    // about the file, which may well be good.
    SignatureFetchFailed,
    // The server answered, and what it gave (a signature, a cut one, none at all) does not
    // verify the file against the release key.
    NotAuthentic,
};

struct DownloadCheck {
    Authenticity authenticity = Authenticity::SignatureFetchFailed;
    std::string signature; // the 64 bytes that verified the file (Verified only)
};

// Fetches address + ".sig" and verifies the file against the release key (os::ReleaseKeyPem()).
DownloadCheck VerifyDownloadedFile(const std::string& gbkPath, const std::string& address);

} // namespace sonavo::net
