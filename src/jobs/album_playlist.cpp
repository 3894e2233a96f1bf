#include "jobs/album_playlist.h"

#include <cerrno>
#include <utility>

#include <sys/stat.h>

#include "jobs/file_names.h"
#include "os/files.h"
#include "text/encoding.h"

namespace sonavo::jobs {
namespace {

constexpr std::string_view kExtension = ".m3u8";

bool IsFile(const std::string& path) {
    return os::PathExists(path) && !os::IsDirectory(path);
}

std::string WithoutAudioExtension(const std::string& path) {
    for (const char* extension : {".m4a", ".mp3"})
        if (path.ends_with(extension)) return path.substr(0, path.size() - 4);
    return path;
}

// The file's name as the playlist gives it: relative to the playlist's folder, through ".."
// for a file an earlier job stored in another folder of the run directory. Empty when it has no
// such name or the name would break its line.
std::string RelativeName(const std::string& folderPath, const std::string& file) {
    std::string name;
    if (file.starts_with(folderPath + "/")) {
        name = file.substr(folderPath.size() + 1);
    } else if (const std::size_t slash = folderPath.rfind('/'); slash != std::string::npos) {
        const std::string parent = folderPath.substr(0, slash + 1);
        if (file.starts_with(parent)) name = "../" + file.substr(parent.size());
    }
    if (name.find_first_of("\r\n") != std::string::npos) return {};
    // A line starting with "#" would be read as a comment.
    if (name.starts_with("#")) name = "./" + name;
    return name;
}

// A title on one line: a line break or another control character in it becomes a space, and
// blanks at its ends go.
std::string OneLine(std::string utf8) {
    for (char& c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    const std::size_t first = utf8.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return utf8.substr(first, utf8.find_last_not_of(' ') - first + 1);
}

// The file the playlist names for a track: see AlbumPlaylist::Text.
std::string ListedFile(const std::string& trackFile, WantedFiles wanted) {
    const std::string stem = WithoutAudioExtension(trackFile);
    if (stem == trackFile) return IsFile(trackFile) ? trackFile : std::string();
    const bool mp3First = wanted.mp3 && !wanted.m4a;
    const std::string first = stem + (mp3First ? ".mp3" : ".m4a");
    const std::string second = stem + (mp3First ? ".m4a" : ".mp3");
    if (IsFile(first)) return first;
    if (IsFile(second)) return second;
    return {};
}

} // namespace

std::string PlaylistFileName(std::string_view albumId) {
    const std::string stem =
        FitName(WithoutDotName(RemoveForbiddenCharacters(albumId)), kExtension, kTemporaryNameReserve);
    if (stem.empty()) return {};
    return stem + std::string(kExtension);
}

void AlbumPlaylist::Add(std::uint64_t position, std::string title, std::string trackFile) {
    tracks_[position] = Track{std::move(title), std::move(trackFile)};
}

std::string AlbumPlaylist::Text(const std::string& folderPath, WantedFiles wanted) const {
    std::string lines;
    for (const auto& [position, track] : tracks_) {
        const std::string listed = ListedFile(track.file, wanted);
        const std::string name = listed.empty() ? std::string() : RelativeName(folderPath, listed);
        if (name.empty()) continue;
        lines += "#EXTINF:-1," + OneLine(text::ToUtf8(track.title)) + "\n" + text::ToUtf8(name) + "\n";
    }
    if (lines.empty()) return {};
    return "#EXTM3U\n" + lines;
}

Status AlbumPlaylist::Write(const std::string& folderPath, const std::string& fileName,
                            WantedFiles wanted) const {
    if (fileName.empty()) return MakeFailure(FailureKind::Invalid, "no name for the playlist");
    const std::string bytes = Text(folderPath, wanted);
    if (bytes.empty()) return Succeeded();
    // Skipped tracks may all lie in other folders, so the job may not have made its own.
    (void)os::CreateSingleDirectory(folderPath);
    // The folder itself, never a link standing in its place: the file stays in the run directory.
    struct stat folder {};
    const std::string native = text::NativePath(folderPath);
    if (::lstat(native.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return MakeFailure(FailureKind::FileSystem, "the playlist's folder is no folder of its own", ENOTDIR);
    return os::WriteFileAtomically(folderPath + "/" + fileName, bytes);
}

} // namespace sonavo::jobs
