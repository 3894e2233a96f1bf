#include "os/process.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/file_descriptor.h"
#include "os/leftovers.h"
#include "os/spawn_setup.h"
#include "text/encoding.h"

extern char** environ;

namespace sonavo::os {

namespace {

struct Pipe {
    FileDescriptor read, write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = FileDescriptor(fds[0]);
        write = FileDescriptor(fds[1]);
        return true;
    }
};

// Starts argv (GBK, passed on as UTF-8) with the given descriptor plan; -1 when it failed.
pid_t Spawn(const std::vector<std::string>& argv, FileActions& actions, const SpawnAttributes& attributes) {
    if (argv.empty() || argv.front().empty() || !actions.ok() || !attributes.ok()) return -1;
    std::vector<std::string> utf8;
    utf8.reserve(argv.size());
    for (const auto& arg : argv)
        utf8.push_back(text::ToUtf8(arg));
    std::vector<char*> pointers;
    for (auto& arg : utf8)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), environ) != 0)
        return -1;
    return pid;
}

int WaitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads and drops what is available; false once the writer side is closed.
bool Drain(int fd) {
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

} // namespace

ProcessResult RunConsoleProgram(const std::vector<std::string>& argv, std::stop_token stop, int descriptor3) {
    ProcessResult result;
    if (stop.stop_requested()) {
        result.stopped = true;
        return result;
    }
    Pipe out, err;
    if (!out.open() || !err.open()) return result;
    // Written by the stop, so that the wait below ends at once instead of at its next look.
    const FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return result;
    FileActions actions;
    actions.OpenNull(STDIN_FILENO, O_RDONLY);
    actions.Dup(out.write.get(), STDOUT_FILENO);
    actions.Dup(err.write.get(), STDERR_FILENO);
    FileDescriptor passed;
    if (descriptor3 >= 0) {
        // Above every number the plan sets up, so no step before the last one replaces it.
        passed = FileDescriptor(::fcntl(descriptor3, F_DUPFD_CLOEXEC, 10));
        if (!passed.valid()) return result;
        actions.Dup(passed.get(), 3);
    }
    // Registered while it runs, so that an ending program takes the child along (os/leftovers.h).
    SpawnAttributes attributes(SpawnAttributes::Group::Own);
    const pid_t pid = StartRegisteredChild([&] { return Spawn(argv, actions, attributes); });
    if (pid < 0) return result;
    result.started = true;
    out.write.close();
    err.write.close();
    passed.close();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
    // Readable once the child has ended (not reaped: the pid stays the child's until we reap
    // it). Without one (an old kernel) the end is looked for every few milliseconds.
    const FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const std::stop_callback onStop(stop, [&wake] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof one);
    });

    std::array<pollfd, 4> fds{{{out.read.get(), POLLIN, 0},
                               {err.read.get(), POLLIN, 0},
                               {wake.get(), POLLIN, 0},
                               {ended.get(), POLLIN, 0}}};
    int status = 0;
    bool reaped = false;
    while (!stop.stop_requested()) {
        const bool pipesOpen = fds[0].fd >= 0 || fds[1].fd >= 0;
        const int timeout = ended.valid() || pipesOpen ? 100 : 5;
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        for (std::size_t i = 0; i < 2; ++i) {
            pollfd& p = fds[i];
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!Drain(p.fd)) p.fd = -1;
        }
        // A background grandchild may keep the pipes open after the program itself ended:
        // then take what is there and stop.
        if (ReapRegisteredChild(pid, false, status)) {
            reaped = true;
            for (std::size_t i = 0; i < 2; ++i)
                if (fds[i].fd >= 0) Drain(fds[i].fd);
            break;
        }
    }
    if (!reaped) {
        // Unreaped, the pid and the group it leads are still the child's.
        ::kill(-pid, SIGKILL);
        ReapRegisteredChild(pid, true, status);
        result.stopped = true;
        return result;
    }
    result.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool RunProgram(const std::vector<std::string>& argv, bool wait) {
    FileActions actions;
    actions.OpenNull(STDIN_FILENO, O_RDONLY);
    actions.OpenNull(STDOUT_FILENO, O_WRONLY);
    actions.OpenNull(STDERR_FILENO, O_WRONLY);
    SpawnAttributes attributes(wait ? SpawnAttributes::Group::Ours : SpawnAttributes::Group::NewSession);
    const pid_t pid = Spawn(argv, actions, attributes);
    if (pid < 0) return false;
    if (wait) {
        WaitForExit(pid);
        return true;
    }
    ReapWhenEnded(pid);
    return true;
}

} // namespace sonavo::os
