// `sonavo-cli fetch URL TARGET [--connections N]`: one file with the segmented downloader,
// with a progress bar on standard error.
#pragma once

namespace sonavo::cli {

// argv[0] is "fetch". Exit status: 0 the file is complete and whole, 1 the download failed
// (the reason on standard error), 2 a wrong command line.
int RunFetchCommand(int argc, char** argv);

} // namespace sonavo::cli
