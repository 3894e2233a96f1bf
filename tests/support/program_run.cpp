/*
 * Starts a child process, waits for it and returns its exit status and output. The output travels
 * through files in the capture folder and not through pipes, so a child that writes a lot never
 * blocks on its reader. Starting and waiting are separate so that a test can act while the child
 * runs; both must get the same folder.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/test_fixtures.h"

extern char** environ;

namespace sonavo::test {

pid_t SpawnWithFileActions(const std::string& program, const std::vector<std::string>& args,
                           const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv)
        pointers.push_back(arg.data());
    // The pointers lead into argv's strings, so they are collected after its last insertion. The
    // null ends the list.
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number, and it takes the path as given without searching PATH.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    return rc == 0 ? pid : -1;
}

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& captureFolder) {
    const std::string outPath = captureFolder.empty() ? "/dev/null" : (captureFolder / "stdout").string();
    const std::string errPath = captureFolder.empty() ? "/dev/null" : (captureFolder / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = SpawnWithFileActions(program, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

ProgramRun WaitForProgram(pid_t pid, const std::filesystem::path& captureFolder) {
    ProgramRun run;
    // Passed on to waitpid, -1 would mean any child and could reap another one.
    if (pid < 0) return run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (!captureFolder.empty()) {
        // Read only after the wait, when the child has finished writing.
        run.out = ReadFileBytes(captureFolder / "stdout");
        run.err = ReadFileBytes(captureFolder / "stderr");
    }
    return run;
}

ProgramRun RunProgramCaptured(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& captureFolder) {
    return WaitForProgram(SpawnProgram(program, args, captureFolder), captureFolder);
}

} // namespace sonavo::test
