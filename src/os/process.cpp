#include "os/process.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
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

ProcessResult RunConsoleProgram(const std::vector<std::string>& argv) {
    ProcessResult result;
    Pipe out, err;
    if (!out.open() || !err.open()) return result;
    FileActions actions;
    actions.OpenNull(STDIN_FILENO, O_RDONLY);
    actions.Dup(out.write.get(), STDOUT_FILENO);
    actions.Dup(err.write.get(), STDERR_FILENO);
    // Registered while it runs, so that an ending program takes the child along (os/leftovers.h).
    SpawnAttributes attributes(SpawnAttributes::Group::Own);
    const pid_t pid = StartRegisteredChild([&] { return Spawn(argv, actions, attributes); });
    if (pid < 0) return result;
    result.started = true;
    out.write.close();
    err.write.close();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    std::array<pollfd, 2> fds{{{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}}};
    int open = 2;
    int status = 0;
    bool ended = false;
    while (open > 0) {
        const int ready = ::poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!Drain(p.fd)) {
                p.fd = -1;
                --open;
            }
        }
        // A background grandchild may keep the pipes open after the program itself ended:
        // then take what is there and stop.
        if (open > 0 && ReapRegisteredChild(pid, false, status)) {
            ended = true;
            for (auto& p : fds)
                if (p.fd >= 0) Drain(p.fd);
            break;
        }
    }
    if (!ended) ReapRegisteredChild(pid, true, status);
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
