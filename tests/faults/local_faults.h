// The local faults that the fault tests stage (a read-only folder, a file-size limit standing
// for a full disk), and the check that a fault left no unfinished file behind.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonavo::test {

// Every file or folder below the root whose name marks an unfinished write.
// The partial file of a track's audio and its validator: kept on purpose by a fetch that did not
// end, so that the next run goes on from there.
inline bool IsResumablePart(const std::string& name) {
    return name.ends_with(".m4a.part") || name.ends_with(".m4a.part.meta");
}

inline std::vector<std::string> TemporaryLeftovers(const std::filesystem::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsResumablePart(name)) continue;
        if (name.find(".part") != std::string::npos || name.ends_with(".tmp") ||
            name.find(".tmp-") != std::string::npos)
            found.push_back(it->path().lexically_relative(root).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Folders nobody may add to, rename in or remove from. An ordinary user gets mode 0555; root
// ignores modes, so for root the folders get the immutable attribute instead (ext4, xfs, btrfs).
// Everything is put back when the guard ends.
class ReadOnlyFolders {
  public:
    explicit ReadOnlyFolders(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {
        asRoot_ = ::geteuid() == 0;
        for (const auto& folder : folders_) {
            if (!(asRoot_ ? SetImmutable(folder, true) : ::chmod(folder.c_str(), 0555) == 0)) {
                problem_ = std::string(asRoot_ ? "cannot set the immutable attribute on " : "cannot chmod ") +
                           folder.string() + ": " + std::strerror(errno);
                break;
            }
            done_.push_back(folder);
        }
        // Probe: the mechanism must really refuse a new entry.
        if (problem_.empty() && !folders_.empty()) {
            const std::filesystem::path probe = folders_.front() / "probe";
            const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
                ::unlink(probe.c_str());
                problem_ = "a read-only folder still takes new files here";
            }
        }
    }
    ~ReadOnlyFolders() { Release(); }
    ReadOnlyFolders(const ReadOnlyFolders&) = delete;
    ReadOnlyFolders& operator=(const ReadOnlyFolders&) = delete;

    void Release() {
        for (const auto& folder : done_) {
            if (asRoot_)
                SetImmutable(folder, false);
            else
                ::chmod(folder.c_str(), 0755);
        }
        done_.clear();
    }
    // Empty when the folders are read-only; else why not.
    const std::string& problem() const { return problem_; }

  private:
    static bool SetImmutable(const std::filesystem::path& folder, bool on) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return ok;
    }

    std::vector<std::filesystem::path> folders_, done_;
    bool asRoot_ = false;
    std::string problem_;
};

// A full disk for this process: no file may grow past the limit, and the write that would
// is refused with EFBIG (SIGXFSZ ignored) instead of ending the process. Restored on leaving.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = std::min(bytes, saved_.rlim_max);
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

} // namespace sonavo::test
