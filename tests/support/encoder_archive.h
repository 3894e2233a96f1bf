// Test data for the encoder installer and the conversion: real zip archives (through
// minizip), Ed25519 signatures made with the openssl program, the system's ffmpeg packed as
// the tool server's encoder archive, and short real audio files made by ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sonavo::test {

struct ZipEntry {
    std::string name;  // exactly as stored, "../x" and "/x" included
    std::string bytes; // the content; the target for a link
    unsigned mode = 0644;
    bool symlink = false;
    bool stored = false; // kept uncompressed, so its bytes stand in the archive as they are
};

// Writes a zip archive with Unix attributes; throws on failure.
void WriteZip(const std::filesystem::path& zipPath, const std::vector<ZipEntry>& entries);

// A fresh Ed25519 key pair in folder: release.key (private) and release.pub (public, PEM).
struct SigningKey {
    std::filesystem::path privateKey;
    std::filesystem::path publicKey;
};
SigningKey MakeSigningKey(const std::filesystem::path& folder);

// Writes file + ".sig": the raw 64-byte signature of the file.
void SignFile(const SigningKey& key, const std::filesystem::path& file);

// staticDir/tool/<archiveName> holding the system's ffmpeg as "ffmpeg" at the top level (plus
// the extra entries), signed beside it. Returns the archive's path.
std::filesystem::path BuildEncoderArchive(const std::filesystem::path& staticDir, const SigningKey& key,
                                          const std::vector<ZipEntry>& extra = {},
                                          const std::string& archiveName = "ffmpeg.zip");

// Bytes that do not compress (the same for the same size), so an archive holding them spans
// several download blocks.
std::string NoiseBytes(std::size_t size);

// The system's encoder, and its companion that reads media formats.
inline const std::filesystem::path kSystemFfmpeg = "/usr/bin/ffmpeg";
inline const std::filesystem::path kSystemFfprobe = "/usr/bin/ffprobe";

// A short AAC tone in an .m4a container, made by the system's ffmpeg; throws on failure.
void MakeToneM4a(const std::filesystem::path& path, double seconds = 1.0);

// ffprobe's format_name of the file; empty when it cannot read it.
std::string ProbeFormatName(const std::filesystem::path& path);

} // namespace sonavo::test
