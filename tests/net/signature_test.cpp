/*
 * Tests Ed25519 signature checks with keys and signatures that the openssl command line makes at
 * run time. The fixture puts two key pairs into a sandbox directory before each test. SignedFile
 * writes a file and hands back its detached signature, which the tests pass on, intact or damaged,
 * to VerifyFileSignature, VerifySignature or VerifyDownloadedFile. For downloads, a local HTTP
 * listener serves the signatures, and the key comes from the process-wide SONAVO_RELEASE_KEY
 * variable, which has to be set before the call.
 */
#include "net/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/raw_http_listener.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

using test::HttpReply;
using test::RawHttpListener;
using test::RawRequest;
using test::ReadFileBytes;
using test::WriteFileBytes;
using namespace text::literals;

// Keys and signatures made with the openssl tool, as releases are signed.
class SignatureTest : public testing::Test {
  protected:
    // Each public key is extracted from the private key file written just before it, so the order
    // of the commands matters. A failing command ends SetUp and gtest then skips the test body, so
    // a machine without openssl fails here.
    void SetUp() override {
        key = sandbox.path() / "release.key";
        publicKey = sandbox.path() / "release.pub";
        otherPublicKey = sandbox.path() / "other.pub";
        ASSERT_TRUE(Run("openssl genpkey -algorithm ed25519 -out " + Quote(key)));
        ASSERT_TRUE(Run("openssl pkey -in " + Quote(key) + " -pubout -out " + Quote(publicKey)));
        const auto otherKey = sandbox.path() / "other.key";
        ASSERT_TRUE(Run("openssl genpkey -algorithm ed25519 -out " + Quote(otherKey)));
        ASSERT_TRUE(Run("openssl pkey -in " + Quote(otherKey) + " -pubout -out " + Quote(otherPublicKey)));
    }

    // Single quotes keep spaces and other shell characters literal. The path must not contain a
    // single quote itself.
    static std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
    static bool Run(const std::string& command) {
        // The redirection hides what openssl prints on stderr, so a failure shows up only as
        // false.
        return std::system((command + " 2>/dev/null").c_str()) == 0;
    }

    // Writes the file and returns its signature.
    std::string SignedFile(const std::filesystem::path& file, const std::string& content) {
        WriteFileBytes(file, content);
        const auto signature = sandbox.path() / "out.sig";
        // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. This is
        // EXPECT because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(Run("openssl pkeyutl -sign -rawin -inkey " + Quote(key) + " -in " + Quote(file) +
                        " -out " + Quote(signature)));
        // The bytes are returned, not the path, since the next call overwrites out.sig.
        return ReadFileBytes(signature);
    }

    test::SandboxDir sandbox;
    std::filesystem::path key, publicKey, otherPublicKey;
};

TEST_F(SignatureTest, VerifiesOnlyTheSignedBytesWithTheRightKey) {
    const auto file = sandbox.path() / "ffmpeg.zip";
    const std::string content = "PK\x03\x04 archive bytes " + std::string(100000, 'x');
    const std::string signature = SignedFile(file, content);
    // Ed25519 signatures have a fixed size of 64 bytes, which makes the 63 and 65 byte cases below
    // one too short and one too long.
    ASSERT_EQ(signature.size(), 64u);
    const std::string pem = ReadFileBytes(publicKey);
    const std::string gbkPath = text::FromFsPath(file);

    std::string tampered = content;
    tampered[50000] = 'y';
    const auto tamperedFile = sandbox.path() / "tampered.zip";
    WriteFileBytes(tamperedFile, tampered);
    std::string flipped = signature;
    // XOR with 1 changes the byte whatever its value is, so the case cannot turn into the good one
    // by chance.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);

    struct Case {
        const char* what;
        std::string path;
        std::string signature;
        std::string pem;
        bool verifies;
    };
    // Each row after the first differs from the good one in a single argument, so a failing row
    // points at the check concerned.
    const Case cases[] = {
        {"good", gbkPath, signature, pem, true},
        {"tampered file", text::FromFsPath(tamperedFile), signature, pem, false},
        {"wrong key", gbkPath, signature, ReadFileBytes(otherPublicKey), false},
        {"flipped signature bit", gbkPath, flipped, pem, false},
        {"short signature", gbkPath, signature.substr(0, 63), pem, false},
        {"long signature", gbkPath, signature + "x", pem, false},
        {"no key", gbkPath, signature, "", false},
        {"garbage key", gbkPath, signature, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         false},
        {"missing file", text::FromFsPath(sandbox.path() / "absent.zip"), signature, pem, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyFileSignature(c.path, c.signature, c.pem), c.verifies) << c.what;
}

TEST_F(SignatureTest, KeysOfOtherAlgorithmsAreRefused) {
    const auto file = sandbox.path() / "f.bin";
    const std::string signature = SignedFile(file, "data");
    const auto ecKey = sandbox.path() / "ec.key";
    const auto ecPublic = sandbox.path() / "ec.pub";
    ASSERT_TRUE(Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Quote(ecKey)));
    ASSERT_TRUE(Run("openssl pkey -in " + Quote(ecKey) + " -pubout -out " + Quote(ecPublic)));
    // The signature is good and the P-256 key is well-formed PEM, so it is the key's algorithm
    // that has to cause the refusal.
    EXPECT_FALSE(VerifyFileSignature(text::FromFsPath(file), signature, ReadFileBytes(ecPublic)));
}

TEST_F(SignatureTest, ChineseFileName) {
    const std::string gbkPath = text::FromFsPath(sandbox.path()) + "/更新文件.exe"_gbk;
    // Writing needs a filesystem path, while the verifier takes the GBK text as it stands.
    const std::string signature = SignedFile(text::ToFsPath(gbkPath), "program bytes");
    EXPECT_TRUE(VerifyFileSignature(gbkPath, signature, ReadFileBytes(publicKey)));
}

TEST_F(SignatureTest, BytesInMemoryAreCheckedLikeTheFile) {
    const auto file = sandbox.path() / "update.bin";
    const std::string content = "new version\n" + std::string(5000, '#');
    const std::string signature = SignedFile(file, content);
    const std::string pem = ReadFileBytes(publicKey);
    std::string changed = content;
    // Only the last byte changes and the length stays 5012, so the check has to reach the end of
    // the data.
    changed.back() = '+';
    EXPECT_TRUE(VerifySignature(content, signature, pem));
    EXPECT_FALSE(VerifySignature(changed, signature, pem));
    EXPECT_FALSE(VerifySignature(content + "x", signature, pem));
    EXPECT_FALSE(VerifySignature(content, signature, ReadFileBytes(otherPublicKey)));
    EXPECT_FALSE(VerifySignature(content, signature.substr(0, 63), pem));
}

// Only the server's answer can say that a file is not authentic; without an answer nothing is
// known about it.
TEST_F(SignatureTest, DownloadedFileIsCheckedAgainstTheFetchedSignature) {
    const auto file = sandbox.path() / "update.bin";
    const std::string signature = SignedFile(file, "new version");
    RawHttpListener server([&](const RawRequest& request) {
        const std::string target = request.target();
        if (target == "/good.bin.sig") return HttpReply(200, signature);
        if (target == "/notfound.bin.sig") return HttpReply(404, signature); // right bytes, wrong status
        if (target == "/short.bin.sig") return HttpReply(200, signature.substr(0, 63));
        if (target == "/error.bin.sig") return HttpReply(500, signature);
        if (target == "/busy.bin.sig") return HttpReply(503, "<html>busy</html>");
        if (target == "/slow-down.bin.sig") return HttpReply(429, "");
        // Right length, wrong bytes: this answers the request for /forged.bin.sig.
        return HttpReply(200, std::string(64, 'z'));
    });
    // The variable holds the path of the PEM file, not the key text.
    setenv("SONAVO_RELEASE_KEY", publicKey.c_str(), 1);
    const std::string nothingListening = "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
    // A 404 counts against the file even though its body holds the right signature; 500, 503, 429
    // and a refused connection leave the question open.
    const std::pair<std::string, Authenticity> cases[] = {
        {server.url("/good.bin"), Authenticity::Verified},
        {server.url("/notfound.bin"), Authenticity::NotAuthentic},
        {server.url("/short.bin"), Authenticity::NotAuthentic},
        {server.url("/forged.bin"), Authenticity::NotAuthentic},
        {server.url("/error.bin"), Authenticity::SignatureFetchFailed},
        {server.url("/busy.bin"), Authenticity::SignatureFetchFailed},
        {server.url("/slow-down.bin"), Authenticity::SignatureFetchFailed},
        {nothingListening + "/good.bin", Authenticity::SignatureFetchFailed},
    };
    for (const auto& [address, authenticity] : cases) {
        const DownloadCheck check = VerifyDownloadedFile(text::FromFsPath(file), address);
        EXPECT_EQ(check.authenticity, authenticity) << address;
        // The signature is handed back for a verified file and is empty for the other outcomes.
        EXPECT_EQ(check.signature, authenticity == Authenticity::Verified ? signature : "") << address;
    }
    // The signature's address is the file's address with ".sig" appended.
    EXPECT_EQ(server.requests().at(0).target(), "/good.bin.sig");

    // Under another release key the good signature no longer counts.
    setenv("SONAVO_RELEASE_KEY", otherPublicKey.c_str(), 1);
    EXPECT_EQ(VerifyDownloadedFile(text::FromFsPath(file), server.url("/good.bin")).authenticity,
              Authenticity::NotAuthentic);
    // The environment outlives the test, so later tests in this process would otherwise see the
    // variable.
    unsetenv("SONAVO_RELEASE_KEY");
}

} // namespace
} // namespace sonavo::net
