// `sonavo-cli update [--yes] [--run-dir DIR]`: the update check and download through the
// console toolkit. It never starts the new version.
#pragma once

namespace sonavo::cli {

// argv[0] is "update". Exit status: 0 no update offered, the offer declined, or the update
// stored and verified; 1 the update failed; 2 the command line was wrong.
int RunUpdateCommand(int argc, char** argv);

} // namespace sonavo::cli
