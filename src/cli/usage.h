// Help texts of sonavo-cli (UTF-8).
#pragma once

#include <string_view>

namespace sonavo::cli {

inline constexpr std::string_view kGeneralUsage =
    "usage: sonavo-cli COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  album ADDRESS FIRST LAST   download pages FIRST to LAST of an album\n"
    "  track ADDRESS              download one track\n"
    "  fetch URL TARGET           fetch one file with several connections\n"
    "  update                     look for another version\n"
    "\n"
    "`sonavo-cli COMMAND --help` describes each command; `sonavo-cli --version` prints the version.\n";

inline constexpr std::string_view kAlbumUsage =
    "usage: sonavo-cli album ADDRESS FIRST LAST [--mp3] [--no-keep-m4a] [--run-dir DIR]\n"
    "\n"
    "Downloads every track on the pages FIRST to LAST of the album page ADDRESS into\n"
    "RUN_DIR/<category>/<number>.<title>.m4a. The arguments go into the window's boxes as\n"
    "given and are checked and read as the window does (a page box that holds no number reads\n"
    "as 0). Put `--` before arguments that begin with `--`.\n"
    "\n"
    "  --mp3           tick the MP3 option (an .mp3 copy beside every stored file)\n"
    "  --no-keep-m4a   untick the keep-m4a option\n"
    "  --run-dir DIR   the run directory (else SONAVO_RUN_DIR, else the program's folder)\n"
    "\n"
    "The log goes to standard output, message boxes to standard error.\n"
    "Exit status: 0 every track stored, 1 a track or page failed or an MP3 asked for was not made\n"
    "(the reason on standard error), 2 input refused or bad command line, 130/143 stopped by\n"
    "SIGINT/SIGTERM (stored files kept, no partial file left).\n";

inline constexpr std::string_view kTrackUsage =
    "usage: sonavo-cli track ADDRESS [--mp3] [--no-keep-m4a] [--run-dir DIR]\n"
    "\n"
    "Downloads the track of the track page ADDRESS into RUN_DIR/<author>/<title>.m4a.\n"
    "\n"
    "  --mp3           tick the MP3 option (an .mp3 copy beside the stored file)\n"
    "  --no-keep-m4a   untick the keep-m4a option\n"
    "  --run-dir DIR   the run directory (else SONAVO_RUN_DIR, else the program's folder)\n"
    "\n"
    "The log goes to standard output, message boxes to standard error.\n"
    "Exit status: 0 the track stored, 1 it failed or an MP3 asked for was not made (the reason on\n"
    "standard error), 2 input refused or bad command line, 130/143 stopped by SIGINT/SIGTERM.\n";

inline constexpr std::string_view kUpdateUsage =
    "usage: sonavo-cli update [--yes] [--run-dir DIR]\n"
    "\n"
    "Asks the update server for another version and shows the offer. With --yes the offer is\n"
    "accepted: the new program file is downloaded into RUN_DIR under the name the update index\n"
    "gives, checked against its signature, and a launcher is placed on the desktop. The new\n"
    "version is never started.\n"
    "\n"
    "  --yes           accept the offer (else it is declined)\n"
    "  --run-dir DIR   the run directory (else SONAVO_RUN_DIR, else the program's folder)\n"
    "\n"
    "The version line and the update status go to standard output, the offer box to standard error.\n"
    "Exit status: 0 no update offered, the offer declined, or the update stored and verified;\n"
    "1 the update failed; 2 bad command line.\n";

} // namespace sonavo::cli
