// A throw-away certificate authority and a server certificate for 127.0.0.1 / localhost, made in
// process at start, so that clients can verify the simulator against the CA file alone.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sonavo::sim {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct ServerIdentity {
    X509Ptr caCert;
    KeyPtr caKey;
    X509Ptr cert;
    KeyPtr key;
};

// Empty pointers and a message in error when OpenSSL fails.
ServerIdentity MakeServerIdentity(std::string& error);

// PEM text of a certificate.
std::string CertificatePem(X509* cert);

} // namespace sonavo::sim
