// `sonavo-cli album ...` and `sonavo-cli track ...`: the download jobs through the console toolkit.
#pragma once

namespace sonavo::cli {

// argv[0] is "album" or "track". Exit status: 0 every track stored, 1 something failed,
// 2 the job refused its input or the command line was wrong.
int RunJobCommand(int argc, char** argv);

} // namespace sonavo::cli
