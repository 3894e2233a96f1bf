// Shared test fixtures: a sandbox folder removed at the end, and a bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace sonavo::test {

class SandboxDir {
  public:
    SandboxDir();
    ~SandboxDir();
    SandboxDir(const SandboxDir&) = delete;
    SandboxDir& operator=(const SandboxDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

// Polls the predicate until it holds or the time-out passes; true when it held.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// Neither running nor stopped: gone, or a zombie nobody has reaped yet.
bool ProcessGone(pid_t pid);

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

} // namespace sonavo::test
