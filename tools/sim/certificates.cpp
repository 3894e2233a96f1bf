/*
 * Makes a certificate authority and a server certificate signed by it, wholly in memory, and
 * writes certificates as PEM text. MakeServerIdentity creates both keys first, then the
 * self-signed CA, then the server certificate, which needs the CA's name, key identifier and
 * private key. A failed step yields an empty pointer, and the reason is then read from OpenSSL's
 * error queue.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace sonavo::sim {
namespace {

std::string LastOpenSslError(const char* what) {
    // ERR_get_error removes the oldest queued error of this thread, so a second call would report
    // a different one or none.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string(what) + ": " + text;
}

KeyPtr MakeKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates that values refer to: "hash" is computed from the
    // subject's public key, "keyid:always" is copied from the issuer.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so ext is freed whether or not this succeeds; -1 appends it.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes a self-signed CA; otherwise the result is a server certificate. The caller
// keeps ownership of the keys and the issuer.
X509Ptr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey) {
    X509Ptr cert(X509_new());
    if (!cert) return {};
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    // Random serials: a client that caches certificates must not mix up two simulator runs.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits 16 bytes as a positive DER integer; a first byte of
    // 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting a day back accepts clients whose clock runs behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sonavo-sim"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // Needs the public key set above. On the CA this identifier must exist before a server
    // certificate can copy it.
    bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Clients match the address they connect to against the alternative names, so both the IP
        // and the DNS form are listed.
        ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
             AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return {};
    return cert;
}

} // namespace

ServerIdentity MakeServerIdentity(std::string& error) {
    ServerIdentity id;
    id.caKey = MakeKey();
    id.key = MakeKey();
    if (!id.caKey || !id.key) {
        error = LastOpenSslError("key generation");
        return {};
    }
    id.caCert = MakeCertificate(id.caKey.get(), "sonavo-sim test CA", nullptr, id.caKey.get());
    if (!id.caCert) {
        error = LastOpenSslError("CA certificate");
        return {};
    }
    id.cert = MakeCertificate(id.key.get(), "127.0.0.1", id.caCert.get(), id.caKey.get());
    if (!id.cert) {
        error = LastOpenSslError("server certificate");
        return {};
    }
    return id;
}

std::string CertificatePem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO and have no terminator, so they are copied by length before it
    // is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace sonavo::sim
