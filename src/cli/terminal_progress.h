// While standard error is a terminal, one line there shows how far the job has come (tracks
// done of known, bytes, rate, tracks in flight), redrawn a few times a second and cleared
// before each log line goes to standard output, so the two never mix. Nothing at all when
// standard error is not a terminal.
#pragma once

#include <iosfwd>
#include <memory>

#include "jobs/job_progress.h"

namespace sonavo::cli {

class TerminalProgress {
  public:
    // log: where the log lines go (standard output).
    TerminalProgress(const jobs::JobProgress& progress, std::ostream& log);
    ~TerminalProgress(); // stops drawing and clears the line
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    // The stream to write log lines to: the log itself, after the line is cleared.
    std::ostream& LogStream();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace sonavo::cli
