// One download job at a time in a run directory: two would fetch into the same partial files
// and records, and each would fail the tracks the other holds. A job holds an advisory lock on a
// file of its own in the data folder while it runs. The lock belongs to the open file, so it
// goes when the job ends and when its process dies: a file left behind by a crash holds nothing.
#pragma once

#include <optional>
#include <string>

#include "os/file_descriptor.h"

namespace sonavo::os {

// RUN_DIR/data/job.lock (GBK).
std::string RunDirectoryLockPath(const std::string& gbkRunDirectory);

// Why the run directory could not be locked: what stands in the way, and errno (ELOOP: the data
// folder is a symbolic link; ENOTDIR: it is no folder; EISDIR: the lock file's name is a folder;
// else what the system said).
struct RunDirectoryLockProblem {
    std::string gbkPath;
    int error = 0;
};

class RunDirectoryLock {
  public:
    // Takes the run directory without waiting. A job runs only when it is locked(): else another
    // holder has it (heldElsewhere), or no lock could be had at all (problem), and a job that ran
    // unlocked could run beside another. The lock is taken only in a data folder of the run
    // directory's own, never through a link to somewhere else.
    static RunDirectoryLock Take(const std::string& gbkRunDirectory);

    bool locked() const { return file_.valid(); }
    // Another job, in this process or another, holds the run directory.
    bool heldElsewhere() const { return heldElsewhere_; }
    // Set when the lock could not be taken for another reason than another holder.
    const std::optional<RunDirectoryLockProblem>& problem() const { return problem_; }

  private:
    FileDescriptor file_; // closing it lets the run directory go
    bool heldElsewhere_ = false;
    std::optional<RunDirectoryLockProblem> problem_;
};

} // namespace sonavo::os
