/*
 * Gives the tests temporary folders, bounded waiting, whole-file reads and writes, and a check on
 * other processes. Linking it in also registers a global GoogleTest environment that joins
 * leftover segmented downloads after the last test. A SandboxDir owns its folder from construction
 * to destruction, and its cleanup reports errors through an error_code, so it does not throw.
 */
#include "support/test_fixtures.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "net/segmented_task_list.h"

namespace sonavo::test {

namespace {

// The downloads a test program started and did not end itself are stopped and their threads
// joined when its tests are over, as the programs do at their end.
class JoinDownloadsAtTheEnd : public ::testing::Environment {
  public:
    void TearDown() override { net::JoinAllSegmentedDownloads(); }
};

// The variable exists only for its initializer, which registers the environment before main runs;
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const joinDownloads =
    ::testing::AddGlobalTestEnvironment(new JoinDownloadsAtTheEnd);

} // namespace

SandboxDir::SandboxDir() {
    // mkdtemp writes the unique name over the X characters in place, so it needs a string of its
    // own to modify.
    std::string pattern = (std::filesystem::temp_directory_path() / "sonavo-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

SandboxDir::~SandboxDir() {
    std::error_code ec;
    // Folders made read-only by a test must not keep their contents alive.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Tested before the deadline, so the predicate runs at least once even with a time-out of
        // zero, and once more after the last sleep.
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ProcessGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // is for the last one. In "42 (a) b) Z 1" that is at 8, and the state letter is at 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

} // namespace sonavo::test
