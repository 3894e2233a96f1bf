/*
 * Makes test data with real tools: minizip writes the archives, while keys, signatures and audio
 * come from child processes started through Run. BuildEncoderArchive joins the parts, packing the
 * system's ffmpeg with any extra entries and signing last, because the signature covers the
 * finished archive's bytes. A failing command or zip step throws, and ProbeFormatName turns that
 * into an empty string.
 */
#include "support/encoder_archive.h"

#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "support/test_fixtures.h"

namespace sonavo::test {

namespace {

namespace fs = std::filesystem;

// Unix in the upper byte of "version made by", zip format 2.0 in the lower.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;

// Closes the archive when WriteZip leaves by an exception. The result is dropped because an error
// is already on its way.
struct ZipCloser {
    void operator()(void* zip) const { zipClose(zip, nullptr); }
};

// Runs argv (no shell) and returns its standard output; throws when it fails.
std::string Run(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child's standard output becomes the pipe, while its error output stays the test's own.
    // If the program can't be started, _exit(127) ends the child without running the parent's
    // cleanup, and the parent sees a failed command.
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The pipe is drained before the wait: a child with more output than the pipe holds would
    // otherwise block forever. The parent has closed its own write end, or the read would never
    // reach the end.
    std::string out;
    std::array<char, 4096> buffer;
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0)
        out.append(buffer.data(), static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("command failed: " + argv[0]);
    return out;
}

} // namespace

void WriteZip(const fs::path& zipPath, const std::vector<ZipEntry>& entries) {
    std::unique_ptr<void, ZipCloser> zip(zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE));
    if (!zip) throw std::runtime_error("cannot create " + zipPath.string());
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info{};
        const unsigned type = entry.symlink ? S_IFLNK : S_IFREG;
        // The Unix mode goes in the upper 16 bits. A regular file with 0755 gives 0100755, or
        // 0x81ED, stored as 0x81ED0000. The mask keeps the caller's mode from changing the file
        // type.
        info.external_fa = static_cast<uLong>(type | (entry.mode & 07777)) << 16;
        // Method and level 0 store the bytes as they are, and negative window bits mean raw
        // deflate, as zip requires. The version field names Unix so that readers take the
        // attributes above for a mode.
        if (zipOpenNewFileInZip4_64(zip.get(), entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    entry.stored ? 0 : Z_DEFLATED, entry.stored ? 0 : Z_DEFAULT_COMPRESSION,
                                    0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, 0,
                                    0) != ZIP_OK ||
            zipWriteInFileInZip(zip.get(), entry.bytes.data(), static_cast<unsigned>(entry.bytes.size())) !=
                ZIP_OK ||
            zipCloseFileInZip(zip.get()) != ZIP_OK) {
            throw std::runtime_error("cannot write entry " + entry.name);
        }
    }
    // Closing writes the central directory, so its result matters. release() comes first so that
    // the deleter doesn't close the archive a second time.
    if (zipClose(zip.release(), nullptr) != ZIP_OK)
        throw std::runtime_error("cannot finish " + zipPath.string());
}

SigningKey MakeSigningKey(const fs::path& folder) {
    SigningKey key{folder / "release.key", folder / "release.pub"};
    Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.privateKey.string()});
    Run({"openssl", "pkey", "-in", key.privateKey.string(), "-pubout", "-out", key.publicKey.string()});
    return key;
}

// Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
void SignFile(const SigningKey& key, const fs::path& file) {
    Run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.privateKey.string(), "-in", file.string(),
         "-out", file.string() + ".sig"});
}

// The seed is fixed and the standard defines this generator's output, so the bytes are the same on
// every run.
std::string NoiseBytes(std::size_t size) {
    std::mt19937_64 generator(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

fs::path BuildEncoderArchive(const fs::path& staticDir, const SigningKey& key,
                             const std::vector<ZipEntry>& extra, const std::string& archiveName) {
    std::vector<ZipEntry> entries{{"ffmpeg", ReadFileBytes(kSystemFfmpeg), 0755, false}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    fs::create_directories(staticDir / "tool");
    const fs::path archive = staticDir / "tool" / archiveName;
    WriteZip(archive, entries);
    SignFile(key, archive);
    return archive;
}

void MakeToneM4a(const fs::path& path, double seconds) {
    // The container is named outright, so it doesn't depend on the path's extension. -y overwrites
    // an existing file.
    Run({kSystemFfmpeg.string(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=" + std::to_string(seconds), "-c:a", "aac", "-f", "mp4",
         path.string()});
}

std::string ProbeFormatName(const fs::path& path) {
    try {
        // These options print the bare value without section or key, leaving only the line end to
        // strip.
        std::string out = Run({kSystemFfprobe.string(), "-v", "error", "-show_entries", "format=format_name",
                               "-of", "default=noprint_wrappers=1:nokey=1", path.string()});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace sonavo::test
