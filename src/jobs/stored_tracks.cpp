/*
 * Keeps a text file of the tracks already stored, one line per entry, and reads it back into
 * memory with Load. The last line for an id counts, so a change is written as a further line. In
 * memory, entries_ leads from an id to its file and byPath_ from a file to its ids, and Remember
 * updates both together. Record writes the line first and remembers it only when that succeeded.
 * Lookups start from these maps but also look at the disk, because files may have been moved or
 * deleted since.
 */
#include "jobs/stored_tracks.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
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
    // The bound includes the end of the text so that a trailing slash is refused: "a/" gives "a"
    // and then, with start at 2, an empty element.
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
    // The path is whatever lies between the first and the last tab, so a line with fewer than two
    // tabs is refused.
    const std::size_t last = line.rfind('\t');
    if (first == std::string_view::npos || first == last) return std::nullopt;
    Line parsed;
    parsed.id = std::string(line.substr(0, first));
    parsed.path = std::string(line.substr(first + 1, last - first - 1));
    const std::string_view size = line.substr(last + 1);
    // Eighteen digits always fit a long long, whose largest value has nineteen, so stoll below
    // cannot throw.
    if (!AllDigits(parsed.id) || !IsInsidePath(parsed.path) || !AllDigits(size) || size.size() > 18)
        return std::nullopt;
    parsed.size = std::stoll(std::string(size));
    if (parsed.size <= 0) return std::nullopt;
    return parsed;
}

// StoredTracksPath spells out the same name for writing; the two must change together, or Load
// would read another file than Record writes.
constexpr const char* kRecordName = "stored_tracks.txt";

Status FileFailure(const std::string& what, int error) {
    return MakeFailure(FailureKind::FileSystem, what + ": " + std::strerror(error), error);
}

// The data folder, only when it is a folder of its own: a link there would lead the record
// out of the run directory.
os::FileDescriptor OpenDataFolder(const std::string& runDirectory) {
    const std::string native = text::NativePath(runDirectory + "/data");
    // O_PATH gives a descriptor that only locates the folder, which is enough for openat and for
    // the validity check.
    return os::FileDescriptor(::open(native.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsRegularFile(int fd, struct stat& status) {
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

bool ReadAll(int fd, std::string& bytes) {
    char buffer[64 * 1024];
    // pread works from its own offset, so the descriptor's file position is neither relied on nor
    // moved.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// A line cut short by a crash must not swallow the next one: start on a fresh line.
std::string AfterLastLine(int fd, off_t size, const std::string& line) {
    // Starting from a line break means an empty file, or a last byte that cannot be read, gets no
    // extra break.
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') return "\n" + line;
    return line;
}

// A record with other names too (a hard link) is copied to a file of its own first, so the
// line reaches no other name.
Status AppendApart(const std::string& runDirectory, int fd, off_t size, const std::string& line) {
    std::string bytes;
    if (!ReadAll(fd, bytes)) return FileFailure("cannot read the record", errno);
    bytes += AfterLastLine(fd, size, line);
    return os::WriteFileAtomically(StoredTracksPath(runDirectory), bytes);
}

Status AppendLine(const std::string& runDirectory, const std::string& line) {
    if (!OpenDataFolder(runDirectory).valid())
        return FileFailure("the data folder cannot hold the record", errno);
    // A link, a pipe or a device at the record's name goes; what a link points at stays.
    Result<os::FileDescriptor> file = os::OpenOwnFile(StoredTracksPath(runDirectory));
    if (!file) return file.failure();
    // Appended in one write, so lines of jobs writing at once never overwrite each other.
    const int flags = ::fcntl(file->get(), F_GETFL);
    struct stat status {};
    // F_SETFL replaces the status flags as a set, so those just read are passed back with O_APPEND
    // added.
    if (flags < 0 || ::fcntl(file->get(), F_SETFL, flags | O_APPEND) != 0 ||
        ::fstat(file->get(), &status) != 0)
        return FileFailure("cannot open the record", errno);
    if (status.st_nlink > 1) return AppendApart(runDirectory, file->get(), status.st_size, line);
    const std::string bytes = AfterLastLine(file->get(), status.st_size, line);
    const ssize_t written = ::write(file->get(), bytes.data(), bytes.size());
    // A short write counts as a failure, and so does a failing close, where some file systems
    // first report a write error. A partial line left behind is fenced off by AfterLastLine at the
    // next append.
    if (written != static_cast<ssize_t>(bytes.size()) || !file->close())
        return MakeFailure(FailureKind::FileSystem, "the record could not be written", errno);
    return Succeeded();
}

} // namespace

std::string StoredTracksPath(const std::string& runDirectory) {
    return runDirectory + "/data/stored_tracks.txt";
}

// A missing or unreadable record gives an empty one that still knows its run directory, so Record
// can start a new file. Lines that ParseLine refuses are passed over, and the rest still count.
StoredTracks StoredTracks::Load(const std::string& runDirectory) {
    StoredTracks record;
    record.runDirectory_ = runDirectory;
    const os::FileDescriptor folder = OpenDataFolder(runDirectory);
    if (!folder.valid()) return record;
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; IsRegularFile
    // then turns it away.
    const os::FileDescriptor file(
        ::openat(folder.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    std::string bytes;
    if (!file.valid() || !IsRegularFile(file.get(), status) || !ReadAll(file.get(), bytes)) return record;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (const std::optional<Line> line = ParseLine(rest.substr(0, end)))
            record.Remember(line->id, Entry{line->path, line->size});
        // The last line may lack its break: with two characters left, end is 2 and min(3, 2)
        // removes just those two.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return record;
}

std::optional<std::string> StoredTracks::StoredFile(const std::string& trackId) const {
    const auto found = entries_.find(trackId);
    if (found == entries_.end()) return std::nullopt;
    const std::string path = runDirectory_ + "/" + found->second.relativePath;
    // The size must match exactly, so a file cut short or replaced by one of another size counts
    // as not stored.
    if (!os::PathExists(path) || os::IsDirectory(path) || os::FileSize(path) != found->second.size)
        return std::nullopt;
    return path;
}

// Returns nothing when the track has to be fetched, otherwise its file and whether all that is
// wanted is there. An .m4a whose wanted .mp3 is missing gives the .m4a path and false.
std::optional<EarlierTrack> StoredTracks::Find(const std::string& trackId, WantedFiles wanted) const {
    const std::optional<std::string> path = StoredFile(trackId);
    if (!path) return std::nullopt;
    // The .mp3 stands alone once its .m4a went.
    if (path->ends_with(".mp3")) {
        if (wanted.m4a) return std::nullopt;
        return EarlierTrack{*path, true};
    }
    if (!wanted.mp3) return EarlierTrack{*path, true};
    const std::string mp3 = mp3::Mp3PathFor(*path);
    // The record holds only the .m4a's size here, so the .mp3 has nothing to be compared with; an
    // empty one counts as missing.
    const bool mp3There = os::PathExists(mp3) && !os::IsDirectory(mp3) && os::FileSize(mp3) > 0;
    return EarlierTrack{*path, mp3There};
}

std::vector<std::string> StoredTracks::Holders(const std::string& fullPath) const {
    const std::string prefix = runDirectory_ + "/";
    if (!fullPath.starts_with(prefix)) return {};
    const auto found = byPath_.find(fullPath.substr(prefix.size()));
    // A file that is gone frees its name for another track. Sizes are not compared as in
    // StoredFile, since a changed file still occupies the name.
    if (found == byPath_.end() || !os::PathExists(fullPath) || os::IsDirectory(fullPath)) return {};
    return {found->second.begin(), found->second.end()};
}

void StoredTracks::Remember(const std::string& trackId, Entry entry) {
    if (const auto earlier = entries_.find(trackId); earlier != entries_.end()) {
        // The lookup is used unchecked because each id in entries_ is also in the set of its path.
        // When id 7 moves from "A/x.m4a" to "A/x.mp3", it leaves the first set, which goes if now
        // empty, and joins the second.
        const auto ids = byPath_.find(earlier->second.relativePath);
        ids->second.erase(trackId);
        if (ids->second.empty()) byPath_.erase(ids);
    }
    byPath_[entry.relativePath].insert(trackId);
    // The move comes last because the line above still reads the entry's path.
    entries_[trackId] = std::move(entry);
}

Status StoredTracks::Record(const std::string& trackId, const std::string& fullPath, std::int64_t size) {
    const std::string prefix = runDirectory_ + "/";
    if (!AllDigits(trackId) || size <= 0 || !fullPath.starts_with(prefix))
        return MakeFailure(FailureKind::Invalid, "not a track this record can hold");
    const std::string relative = fullPath.substr(prefix.size());
    // A line break in the path would split the entry in two when it is read back.
    if (!IsInsidePath(relative) || relative.find_first_of("\t\r\n") != std::string::npos)
        return MakeFailure(FailureKind::Invalid, "a file name this record cannot hold");
    // The result is not looked at here: if the folder could not be made, AppendLine fails to open
    // it and reports that.
    text::CreateDirectoryPath(runDirectory_ + "/data");
    const Status appended =
        AppendLine(runDirectory_, trackId + "\t" + relative + "\t" + std::to_string(size) + "\n");
    if (appended) Remember(trackId, Entry{relative, size});
    return appended;
}

Status StoredTracks::RecordMp3Left(const std::string& trackId, const std::string& m4aPath) {
    // While the .m4a stands, its existing entry stays right. Once it is gone, the new line for the
    // .mp3 supersedes that entry.
    if (os::PathExists(m4aPath)) return Succeeded();
    const std::string mp3Path = mp3::Mp3PathFor(m4aPath);
    return Record(trackId, mp3Path, os::FileSize(mp3Path));
}

// For run directory "/r", "/r/Ann/Song (2).m4a" gives folder "Ann" and name "Song (2)". A file
// directly in the run directory leaves the folder unset.
StoredName NameOfStoredFile(const std::string& runDirectory, const std::string& fullPath) {
    const std::string prefix = runDirectory + "/";
    const std::string relative = fullPath.starts_with(prefix) ? fullPath.substr(prefix.size()) : fullPath;
    const std::size_t slash = relative.rfind('/');
    StoredName stored;
    if (slash != std::string::npos) stored.folder = relative.substr(0, slash);
    stored.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    if (stored.name.ends_with(".m4a") || stored.name.ends_with(".mp3"))
        stored.name.resize(stored.name.size() - 4);
    return stored;
}

} // namespace sonavo::jobs
