#include "os/checked_start.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/file_descriptor.h"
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

// The child's descriptors and attributes: the program's descriptor kept open across exec, the
// standard streams on /dev/null, default signal handling, a session of its own.
class SpawnPlan {
  public:
    explicit SpawnPlan(int programFd) {
        actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
        attributesReady_ = posix_spawnattr_init(&attributes_) == 0;
        if (!actionsReady_ || !attributesReady_) return;
        // dup2 onto itself clears close-on-exec in the child alone, so that exec through
        // /proc/self/fd works there, for a script's interpreter too.
        bool ok = posix_spawn_file_actions_adddup2(&actions_, programFd, programFd) == 0 &&
                  posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
        // Whatever this process has set up for its signals (an ignored SIGPIPE, a blocked
        // SIGTERM) is not the new program's.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
            sigaddset(&defaults, signal);
        ok = ok && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
             posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
             posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETSID) == 0;
        ready_ = ok;
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;
    ~SpawnPlan() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_) posix_spawnattr_destroy(&attributes_);
    }
    bool ready() const { return ready_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
    bool ready_ = false;
};

void ReapWhenEnded(pid_t pid) {
    // Reaped whenever it ends, so that it does not stay behind as a zombie.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace

CheckedStart StartCheckedProgram(const std::string& gbkPath, const std::vector<std::string>& arguments,
                                 const std::function<bool(std::string_view bytes)>& check) {
    if (gbkPath.empty()) return CheckedStart::Unreadable;
    const std::string native = text::ToFsPath(gbkPath).string();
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
    const SpawnPlan plan(file.get());
    pid_t pid = -1;
    if (!plan.ready() ||
        posix_spawn(&pid, program.c_str(), plan.actions(), plan.attributes(), argv.data(), environ) != 0)
        return CheckedStart::NotStarted;
    ReapWhenEnded(pid);
    return CheckedStart::Started;
}

} // namespace sonavo::os
