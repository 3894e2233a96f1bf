#include "os/checked_start.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/file_descriptor.h"
#include "os/spawn_setup.h"
#include "text/encoding.h"

extern char** environ;

namespace sonavo::os {

namespace {

// Opens read-only without following a FIFO's wait for a writer; the descriptor is never 0 to 2,
// which the child's standard streams take.
int OpenForReading(const std::string& nativePath) {
    int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    return fd;
}

// The same file with the same content as far as the metadata tells: a file written while it is
// read gives no stable bytes to check.
bool Unchanged(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
           before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// Exactly size bytes from the start, and nothing after them.
bool ReadExactly(int fd, off_t size, std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    char extra = 0;
    ssize_t n = 0;
    do {
        n = ::pread(fd, &extra, 1, static_cast<off_t>(done));
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

} // namespace

CheckedStart StartCheckedProgram(const std::string& gbkPath, const std::vector<std::string>& arguments,
                                 const std::function<bool(std::string_view bytes)>& check) {
    if (gbkPath.empty()) return CheckedStart::Unreadable;
    const std::string native = text::NativePath(gbkPath);
    const FileDescriptor file(OpenForReading(native));
    struct stat before {};
    if (file.get() < 0 || ::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode))
        return CheckedStart::Unreadable;
    std::string bytes;
    struct stat after {};
    if (!ReadExactly(file.get(), before.st_size, bytes) || ::fstat(file.get(), &after) != 0 ||
        !Unchanged(before, after))
        return CheckedStart::Unreadable;
    if (!check(bytes)) return CheckedStart::Refused;

    constexpr mode_t kExecutable = S_IXUSR | S_IXGRP | S_IXOTH;
    if ((after.st_mode & kExecutable) != kExecutable)
        ::fchmod(file.get(), (after.st_mode & 07777) | kExecutable);

    std::vector<std::string> utf8{text::ToUtf8(gbkPath)};
    for (const std::string& argument : arguments)
        utf8.push_back(text::ToUtf8(argument));
    std::vector<char*> argv;
    for (std::string& argument : utf8)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string program = "/proc/self/fd/" + std::to_string(file.get());
    // dup2 onto itself clears close-on-exec in the child alone, so that exec through
    // /proc/self/fd works there, for a script's interpreter too.
    FileActions actions;
    actions.Dup(file.get(), file.get());
    actions.OpenNull(STDIN_FILENO, O_RDONLY);
    actions.OpenNull(STDOUT_FILENO, O_WRONLY);
    actions.OpenNull(STDERR_FILENO, O_WRONLY);
    const SpawnAttributes attributes(SpawnAttributes::Group::NewSession);
    pid_t pid = -1;
    if (!actions.ok() || !attributes.ok() ||
        posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0)
        return CheckedStart::NotStarted;
    ReapWhenEnded(pid);
    return CheckedStart::Started;
}

} // namespace sonavo::os
