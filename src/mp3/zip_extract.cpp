/*
 * Walks the archive entry by entry and recreates each under the target folder, counting it as
 * written or refused, so one bad entry does not end the run. An entry's name is cleaned and its
 * kind checked first, then its folders are made, and only then is its data read. minizip keeps the
 * current entry inside the archive handle: ExtractZip moves it and WriteEntry reads whatever it
 * stands on, so the data must be read before the next move.
 */
#include "mp3/zip_extract.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include "os/file_descriptor.h"
#include "os/rename_into_place.h"
#include "text/encoding.h"

namespace sonavo::mp3 {

namespace {

namespace fs = std::filesystem;

// "Version made by" names the host whose file attributes the entry carries; 3 is Unix.
constexpr unsigned kUnixHost = 3;
constexpr unsigned kReadSize = 64 * 1024;

struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;
using os::FileDescriptor;

// Removes the temporary file unless the entry was taken.
class PartialFile {
  public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (!kept_) ::unlink(path_.c_str());
    }
    void keep() { kept_ = true; }

  private:
    fs::path path_;
    bool kept_ = false;
};

bool IsUnixEntry(const unz_file_info64& info) {
    return ((info.version >> 8) & 0xFF) == kUnixHost;
}

// On a Unix entry the upper 16 bits of the external attributes are the file mode, so 0xA1FF0000
// gives 0120777, a link. The host is tested first because other hosts may use these bits
// differently.
bool IsSymlinkEntry(const unz_file_info64& info) {
    return IsUnixEntry(info) && ((info.external_fa >> 16) & S_IFMT) == S_IFLNK;
}

// One execute bit of any class is enough: 0744 becomes 0755. No other mode bit of the archive,
// such as setuid, gets through.
mode_t FileModeOf(const unz_file_info64& info) {
    const bool executable = IsUnixEntry(info) && ((info.external_fa >> 16) & 0111) != 0;
    return executable ? 0755 : 0644;
}

// Creates base/parts[0]/.../parts[count-1]; false when one of them exists as anything but a
// real folder (a link planted there could lead outside the target).
bool MakeFolders(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
    fs::path path = base;
    for (std::size_t i = 0; i < count; ++i) {
        path /= parts[i];
        struct stat status {};
        // lstat judges the name itself, so a link to a folder fails the test below instead of
        // being followed. The base is not created here: when it is missing, the first mkdir fails.
        if (::lstat(path.c_str(), &status) == 0) {
            if (!S_ISDIR(status.st_mode)) return false;
            continue;
        }
        if (::mkdir(path.c_str(), 0755) != 0) return false;
    }
    return true;
}

// Expects the output of SafeEntryPath, which has no empty parts: "bin/x" gives "bin" and "x". At
// least one part comes back, so size() - 1 in ExtractZip cannot wrap.
std::vector<std::string> SplitPath(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Writes the current entry to path through a temporary name; true when it is in place.
bool WriteEntry(void* zip, const fs::path& path, mode_t mode) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return false;

    fs::path partial = path;
    partial += ".unzip-part";
    ::unlink(partial.c_str());
    // O_EXCL makes the open fail if something took the name after the unlink, and 0600 keeps the
    // file private until its final mode is set.
    FileDescriptor file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    PartialFile cleanup(partial);

    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    std::vector<char> buffer(kReadSize);
    bool ok = true;
    while (ok) {
        const int got = unzReadCurrentFile(zip, buffer.data(), kReadSize);
        if (got == 0) break;
        if (got < 0) {
            ok = false;
            break;
        }
        const char* data = buffer.data();
        std::size_t left = static_cast<std::size_t>(got);
        // write may take less than it was given: of 65536 bytes with 40000 taken, the next round
        // starts 40000 further on with 25536 left.
        while (left > 0) {
            const ssize_t put = ::write(file.get(), data, left);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
    }
    // Reports a checksum mismatch once the whole entry was read.
    if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;
    // The mode is set through the descriptor, so the umask does not alter it, and a failed close
    // counts as a failed write.
    if (!ok || ::fchmod(file.get(), mode) != 0 || !file.close()) return false;
    if (!os::RenameIntoPlace(partial, path)) return false;
    cleanup.keep();
    return true;
}

} // namespace

std::optional<std::string> SafeEntryPath(std::string_view entryName) {
    if (entryName.empty() || entryName.front() == '/' || entryName.front() == '\\') return std::nullopt;
    std::string relative;
    std::size_t start = 0;
    while (start <= entryName.size()) {
        std::size_t end = entryName.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = entryName.size();
        const std::string_view part = entryName.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // ".." is refused even where the path would stay inside: "a/../b" gives nothing, while
        // "a\.\b//c" becomes "a/b/c".
        if (part == "..") return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += part;
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

ExtractOutcome ExtractZip(const std::string& gbkArchive, const std::string& gbkTargetFolder) {
    ExtractOutcome outcome;
    const fs::path archive = text::ToFsPath(gbkArchive);
    const fs::path base = text::ToFsPath(gbkTargetFolder);
    ZipHandle zip(unzOpen64(archive.c_str()));
    if (!zip) return outcome;
    outcome.opened = true;

    for (int step = unzGoToFirstFile(zip.get()); step == UNZ_OK; step = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            ++outcome.refused;
            continue;
        }
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(), static_cast<uLong>(name.size()), nullptr,
                                    0, nullptr, 0) != UNZ_OK ||
            std::strlen(name.c_str()) != name.size()) { // a NUL inside would cut the name short
            ++outcome.refused;
            continue;
        }
        const std::optional<std::string> relative = SafeEntryPath(name);
        const bool encrypted = (info.flag & 1) != 0;
        if (!relative || IsSymlinkEntry(info) || encrypted) {
            ++outcome.refused;
            continue;
        }
        const std::vector<std::string> parts = SplitPath(*relative);
        // The raw name is tested, as the cleaned path has lost its trailing slash. An empty name
        // was already refused above, so back() is valid.
        const bool folderEntry = name.back() == '/' || name.back() == '\\';
        if (folderEntry) {
            if (MakeFolders(base, parts, parts.size()))
                ++outcome.written;
            else
                ++outcome.refused;
            continue;
        }
        // A top-level file has one part, so no folder is made for it. Folders made for an entry
        // that then fails stay in place.
        if (!MakeFolders(base, parts, parts.size() - 1) ||
            !WriteEntry(zip.get(), base / *relative, FileModeOf(info))) {
            ++outcome.refused;
            continue;
        }
        ++outcome.written;
    }
    return outcome;
}

} // namespace sonavo::mp3
