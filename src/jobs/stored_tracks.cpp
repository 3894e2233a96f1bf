#include "jobs/stored_tracks.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "mp3/mp3_conversion.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "text/encoding.h"
#include "text/text_helpers.h"

namespace sonavo::jobs {
namespace {

bool AllDigits(std::string_view text) {
    return !text.empty() && text.size() <= 40 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A path that stays inside the run directory: relative, no empty, "." or ".." element.
bool IsInsidePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view element = path.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

struct Line {
    std::string id;
    std::string path;
    std::int64_t size = 0;
};

// "id TAB path TAB size"; nothing for a line that is not whole and sound.
std::optional<Line> ParseLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find('\t');
    const std::size_t last = line.rfind('\t');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    Line parsed;
    parsed.id = std::string(line.substr(0, first));
    parsed.path = std::string(line.substr(first + 1, last - first - 1));
    const std::string_view size = line.substr(last + 1);
    if (!AllDigits(parsed.id) || !IsInsidePath(parsed.path) || !AllDigits(size) || size.size() > 18)
        return std::nullopt;
    parsed.size = std::stoll(std::string(size));
    if (parsed.size <= 0) return std::nullopt;
    return parsed;
}

Status AppendLine(const std::string& gbkPath, const std::string& line) {
    const std::string native = text::ToFsPath(gbkPath).string();
    os::FileDescriptor file(::open(native.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid()) return MakeFailure(FailureKind::FileSystem, std::strerror(errno), errno);
    // A line cut short by a crash must not swallow the next one: start on a fresh line.
    std::string bytes = line;
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(file.get(), &last, 1, size - 1) == 1 && last != '\n') bytes.insert(0, 1, '\n');
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written != static_cast<ssize_t>(bytes.size()) || !file.close())
        return MakeFailure(FailureKind::FileSystem, "the record could not be written", errno);
    return Succeeded();
}

} // namespace

std::string StoredTracksPath(const std::string& runDirectory) {
    return runDirectory + "/data/stored_tracks.txt";
}

StoredTracks StoredTracks::Load(const std::string& runDirectory) {
    StoredTracks record;
    record.runDirectory_ = runDirectory;
    std::string bytes;
    if (!os::ReadWholeFile(StoredTracksPath(runDirectory), bytes)) return record;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (const std::optional<Line> line = ParseLine(rest.substr(0, end)))
            record.entries_[line->id] = Entry{line->path, line->size};
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return record;
}

std::optional<std::string> StoredTracks::StoredFile(const std::string& trackId) const {
    const auto found = entries_.find(trackId);
    if (found == entries_.end()) return std::nullopt;
    const std::string path = runDirectory_ + "/" + found->second.relativePath;
    if (!os::PathExists(path) || os::IsDirectory(path) || os::FileSize(path) != found->second.size)
        return std::nullopt;
    return path;
}

Status StoredTracks::Record(const std::string& trackId, const std::string& fullPath, std::int64_t size) {
    const std::string prefix = runDirectory_ + "/";
    if (!AllDigits(trackId) || size <= 0 || !fullPath.starts_with(prefix))
        return MakeFailure(FailureKind::Invalid, "not a track this record can hold");
    const std::string relative = fullPath.substr(prefix.size());
    if (!IsInsidePath(relative) || relative.find_first_of("\t\r\n") != std::string::npos)
        return MakeFailure(FailureKind::Invalid, "a file name this record cannot hold");
    text::CreateDirectoryPath(runDirectory_ + "/data");
    const Status appended = AppendLine(StoredTracksPath(runDirectory_),
                                       trackId + "\t" + relative + "\t" + std::to_string(size) + "\n");
    if (appended) entries_[trackId] = Entry{relative, size};
    return appended;
}

Status StoredTracks::RecordKept(const std::string& trackId, const std::string& m4aPath, std::int64_t m4aSize,
                                bool mp3Made) {
    if (mp3Made && !os::PathExists(m4aPath)) {
        const std::string mp3Path = mp3::Mp3PathFor(m4aPath);
        return Record(trackId, mp3Path, os::FileSize(mp3Path));
    }
    return Record(trackId, m4aPath, m4aSize);
}

} // namespace sonavo::jobs
