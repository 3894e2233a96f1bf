// The building blocks of starting a child with posix_spawn, shared by the ways this layer
// starts programs: what the child's descriptors become, its signals and its process group,
// and reaping a child nobody waits for.
#pragma once

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

namespace sonavo::os {

class FileActions {
  public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }
    void OpenNull(int target, int flags) {
        if (ok_) ok_ = posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0) == 0;
    }
    void Dup(int from, int target) {
        if (ok_) ok_ = posix_spawn_file_actions_adddup2(&actions_, from, target) == 0;
    }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SpawnAttributes {
  public:
    enum class Group { Ours, Own, NewSession };

    explicit SpawnAttributes(Group group) {
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_) return;
        // The child starts with default signal handling and nothing blocked, whatever this
        // process has set up for itself (an ignored SIGPIPE would otherwise be inherited).
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (group == Group::NewSession) flags |= POSIX_SPAWN_SETSID;
        // A process group of its own (pgid 0: its pid), so that ending it ends whatever it started.
        if (group == Group::Own) flags |= POSIX_SPAWN_SETPGROUP;
        ok_ = posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
              posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
              posix_spawnattr_setflags(&attributes_, flags) == 0;
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    bool ok() const { return ok_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
    bool ok_ = false;
};

// posix_spawn returns once the program image is loaded; the child is reaped whenever it ends,
// so that it does not stay behind as a zombie.
inline void ReapWhenEnded(pid_t pid) {
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace sonavo::os
