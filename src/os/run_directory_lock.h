// One download job at a time in a run directory: two would fetch into the same partial files
// and records, and each would fail the tracks the other holds. A job holds an advisory lock on a
// file of its own in the data folder while it runs. The lock belongs to the open file, so it
// goes when the job ends and when its process dies: a file left behind by a crash holds nothing.
#pragma once

#include <string>

#include "os/file_descriptor.h"

namespace sonavo::os {

// RUN_DIR/data/job.lock (GBK).
std::string RunDirectoryLockPath(const std::string& gbkRunDirectory);

class RunDirectoryLock {
  public:
    // Takes the run directory without waiting. Only another holder refuses it: where no lock
    // file can be had (a read-only run directory, a data folder that is a link) the job runs
    // without one, as its own writes there fail anyway.
    static RunDirectoryLock Take(const std::string& gbkRunDirectory);

    // Another job, in this process or another, holds the run directory.
    bool heldElsewhere() const { return heldElsewhere_; }

  private:
    FileDescriptor file_; // closing it lets the run directory go
    bool heldElsewhere_ = false;
};

} // namespace sonavo::os
