#include "os/leftovers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/process_wide.h"

namespace sonavo::os {

namespace {

using Clock = std::chrono::steady_clock;

// How long EndLeftovers waits for killed children to be dead.
constexpr auto kDeathWait = std::chrono::milliseconds(500);

struct Registry {
    std::mutex mutex;
    std::set<pid_t> children;    // started and not yet reaped
    std::set<std::string> files; // native paths
    bool ending = false;
};

Registry& TheRegistry() {
    // Never destroyed: worker threads may still register or reap while the process exits.
    static ProcessWide<Registry> registry;
    return registry.get();
}

// True when the child has ended (or is no child of ours); it stays unreaped.
bool HasEnded(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

} // namespace

int CreateTemporaryFile(std::string& nativeTemplate) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.ending) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = ::mkostemp(nativeTemplate.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    try {
        registry.files.insert(nativeTemplate);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        ::unlink(nativeTemplate.c_str());
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

bool MakeRegisteredFile(const std::string& nativePath, const std::function<bool()>& make) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.ending) {
        errno = ECANCELED;
        return false;
    }
    if (!make()) return false;
    try {
        registry.files.insert(nativePath);
    } catch (const std::bad_alloc&) {
        ::unlink(nativePath.c_str());
        errno = ENOMEM;
        return false;
    }
    return true;
}

bool RegisterTemporaryFile(const std::string& nativePath) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.ending) return false;
    try {
        registry.files.insert(nativePath);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ForgetTemporaryFile(const std::string& nativePath) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.files.erase(nativePath);
}

bool RenameTemporaryFile(const std::string& nativeFrom, const std::string& nativeTo, FolderSync sync) {
    Registry& registry = TheRegistry();
    // Under the lock: EndLeftovers removes the file either before (the rename then fails) or
    // not at all, never the finished file under its new name.
    std::lock_guard lock(registry.mutex);
    if (!RenameIntoPlace(nativeFrom, nativeTo, sync)) return false;
    registry.files.erase(nativeFrom);
    return true;
}

bool RemoveTemporaryFile(const std::string& nativePath) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const bool removed = ::unlink(nativePath.c_str()) == 0;
    const int error = errno;
    registry.files.erase(nativePath);
    errno = error;
    return removed;
}

pid_t StartRegisteredChild(const std::function<pid_t()>& spawn) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    if (registry.ending) {
        errno = ECANCELED;
        return -1;
    }
    const pid_t pid = spawn();
    if (pid <= 0) return -1;
    try {
        registry.children.insert(pid);
    } catch (const std::bad_alloc&) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = ENOMEM;
        return -1;
    }
    return pid;
}

bool ReapRegisteredChild(pid_t pid, bool block, int& status) {
    // Wait without reaping, so the pid stays the child's while it is still registered.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
        if (errno == EINTR) continue;
        // Reaped by someone else (SIGCHLD ignored, or a stray wait): the pid is no longer ours.
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.mutex);
        registry.children.erase(pid);
        status = -1;
        return true;
    }
    if (info.si_pid != pid) return false; // still running (WNOHANG)

    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.children.erase(pid);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    return true;
}

void EndLeftovers() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.ending = true;
    // Every registered child is unreaped (it leaves the registry under this lock before it is
    // reaped), so its pid, and the group it leads, are still its own.
    for (const pid_t pid : registry.children)
        ::kill(-pid, SIGKILL);
    // A killed child may still be inside the call that creates its output: wait until it is
    // dead, so the file removed below does not come back.
    const auto deadline = Clock::now() + kDeathWait;
    for (const pid_t pid : registry.children) {
        while (!HasEnded(pid) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const std::string& file : registry.files)
        ::unlink(file.c_str());
    registry.files.clear();
}

} // namespace sonavo::os
