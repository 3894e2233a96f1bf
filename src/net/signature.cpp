/*
 * Checks a downloaded file against a detached Ed25519 signature fetched from beside it.
 * VerifyDownloadedFile requests the signature, sorts the HTTP status into "no answer" or an
 * answer, and only for status 200 goes on to VerifyFileSignature. That reads the whole file into
 * memory and passes the bytes to VerifySignature, where OpenSSL decides. The functions share no
 * state, and a failure inside the check comes back as false, the same as a mismatch.
 */
#include "net/signature.h"

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "net/curl_common.h"
#include "net/web_request.h"
#include "os/environment.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

constexpr std::size_t kSignatureSize = 64;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An empty file sets the fail bit on out, not on in, so it yields an empty string; nullopt is left
// for a failed open or read.
std::optional<std::string> ReadFile(const std::string& gbkPath) {
    std::ifstream in(text::ToFsPath(gbkPath), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

// No answer about the signature, as opposed to the server's answer that there is none: the
// request did not get through (status 0), the server was in trouble, or it asked to come back.
bool IsNoAnswer(int status) {
    // For example, 503 and 429 count as no answer, while 404 is an answer and leads to
    // NotAuthentic.
    return status == 0 || status >= 500 || status == 408 || status == 429;
}

} // namespace

bool VerifySignature(std::string_view bytes, std::string_view signature, std::string_view publicKeyPem) {
    if (signature.size() != kSignatureSize || publicKeyPem.empty()) return false;
    OpenSslInit();
    // The BIO reads the caller's buffer without copying it, so publicKeyPem must stay alive until
    // the key is parsed.
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
    if (!bio) return false;
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // A valid PEM key of another type, such as RSA, is refused here.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so the digest argument must be null, and the message goes in with
    // one call instead of in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
    // counts as success.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

bool VerifyFileSignature(const std::string& gbkPath, const std::string& signature,
                         const std::string& publicKeyPem) {
    if (signature.size() != kSignatureSize) return false; // not worth reading the file for
    const std::optional<std::string> content = ReadFile(gbkPath);
    return content && VerifySignature(*content, signature, publicKeyPem);
}

DownloadCheck VerifyDownloadedFile(const std::string& gbkPath, const std::string& address) {
    // WebRequest leaves this untouched when its request object is invalid; the initial 0 then
    // reads as no answer.
    int status = 0;
    WebRequestOptions options;
    options.statusCode = &status;
    std::string signature = WebRequest(address + ".sig", options);
    if (IsNoAnswer(status)) return {Authenticity::SignatureFetchFailed, {}};
    if (status != 200 || !VerifyFileSignature(gbkPath, signature, os::ReleaseKeyPem()))
        return {Authenticity::NotAuthentic, {}};
    return {Authenticity::Verified, std::move(signature)};
}

} // namespace sonavo::net
