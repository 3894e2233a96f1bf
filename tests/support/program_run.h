// Runs one of our programs as a child process, its output captured for the test to read.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sonavo::test {

struct ProgramRun {
    int status = -1; // exit status; -1 when the child could not start or did not end normally
    std::string out;
    std::string err;
};

// Starts `program args...` with the given file actions and this process's environment; the
// child's id, or -1.
pid_t SpawnWithFileActions(const std::string& program, const std::vector<std::string>& args,
                           const posix_spawn_file_actions_t& actions);
// Starts `program args...` with standard input from /dev/null and standard output and error
// written to "stdout" and "stderr" in captureFolder (dropped when captureFolder is empty).
// The child's id, or -1.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& captureFolder);
// Waits for the child and reads what it wrote.
ProgramRun WaitForProgram(pid_t pid, const std::filesystem::path& captureFolder);
ProgramRun RunProgramCaptured(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& captureFolder);

} // namespace sonavo::test
