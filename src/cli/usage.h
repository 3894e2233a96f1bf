// Help texts of sonavo-cli (UTF-8).
#pragma once

#include <string>
#include <string_view>

namespace sonavo::cli {

// RunCommand prints this to standard output with status 0 when help is asked for, and to standard
// error with status 2 when the command is absent or unknown. The command names are compared there
// as separate literals, so a command added or renamed must be changed in both places.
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

// The options and behaviour both download jobs share.
inline constexpr std::string_view kJobOptionsUsage =
    "  --retries N     how often a request is made again after a passing failure (connection\n"
    "                  refused, reset or cut short, time-out, status 408, 429, 500, 502, 503, 504),\n"
    "                  0 to 100 (default 3, 0 for none), after 1 s, 2 s, 4 s ... or the wait the\n"
    "                  server asks for (at most 60 s); each retry is a line in the log\n"
    "  --redownload    fetch tracks again that the record in RUN_DIR/data says are stored (else a\n"
    "                  track stored before whose file is still there at its size is skipped)\n"
    "\n"
    "Audio goes to <name>.m4a.part and becomes <name>.m4a only when whole; a .part file left by\n"
    "an interrupted run is resumed from where it stopped.\n"
    "\n"
    "The log goes to standard output, message boxes to standard error.\n";

// Ends inside the option list, with a line break but no blank line, because JobUsage puts the
// shared options straight after it. DownloadPages also ends the job at an empty page that follows
// an unreadable or empty one, or that opens a range starting at 2 or later: pages 5 to 9 stop at
// an empty page 5, while pages 1 to 4 go on past an empty page 1. The limits of --jobs are plain
// text here; RunAlbumJob clamps to kMaxParallelTracks, so a change to that constant must be copied
// by hand.
inline constexpr std::string_view kAlbumUsageHead =
    "usage: sonavo-cli album ADDRESS FIRST LAST [--mp3] [--no-keep-m4a] [--run-dir DIR]\n"
    "                        [--retries N] [--redownload] [--jobs N]\n"
    "\n"
    "Downloads every track on the pages FIRST to LAST of the album page ADDRESS into\n"
    "RUN_DIR/<category>/<number>.<title>.m4a. The arguments go into the window's boxes as\n"
    "given and are checked and read as the window does (a page box that holds no number reads\n"
    "as 0; blanks and line breaks around the address are ignored). An empty page after a page\n"
    "with tracks is the album's end: the job stops there. Put `--` before arguments that begin\n"
    "with `--`.\n"
    "\n"
    "  --mp3           tick the MP3 option (an .mp3 copy beside every stored file)\n"
    "  --no-keep-m4a   untick the keep-m4a option\n"
    "  --run-dir DIR   the run directory (else SONAVO_RUN_DIR, else the program's folder)\n"
    "  --jobs N        tracks fetched at once, 1 to 8 (default 3); the log is written in track\n"
    "                  order all the same, exactly as with --jobs 1\n";

// Status 2 goes with a job that ends before its first page is requested: RunAlbumJob checks the
// address, the page boxes and the run directory's lock first. An unreadable page counts as failed,
// whereas a page whose track list reads "[]" does not.
inline constexpr std::string_view kAlbumUsageTail =
    "Exit status: 0 every track stored or skipped as stored before, 1 a track or page failed or\n"
    "an MP3 asked for was not made (the reason on standard error), 2 input refused, another job\n"
    "downloading into the run directory, or bad command line, 130/143 stopped by SIGINT/SIGTERM\n"
    "(stored files kept; only the resumable .part file of the track in flight, with its\n"
    ".part.meta, is left).\n";

// Like the album's head it stops within the option list, so the shared options line up below it.
// It has no --jobs, as a single track leaves nothing to run side by side.
inline constexpr std::string_view kTrackUsageHead =
    "usage: sonavo-cli track ADDRESS [--mp3] [--no-keep-m4a] [--run-dir DIR] [--retries N]\n"
    "                        [--redownload]\n"
    "\n"
    "Downloads the track of the track page ADDRESS into RUN_DIR/<author>/<title>.m4a.\n"
    "\n"
    "  --mp3           tick the MP3 option (an .mp3 copy beside the stored file)\n"
    "  --no-keep-m4a   untick the keep-m4a option\n"
    "  --run-dir DIR   the run directory (else SONAVO_RUN_DIR, else the program's folder)\n";

// The status numbers mean the same as in the album's tail, so a change to one text belongs in the
// other too.
inline constexpr std::string_view kTrackUsageTail =
    "Exit status: 0 the track stored or skipped as stored before, 1 it failed or an MP3 asked for\n"
    "was not made (the reason on standard error), 2 input refused, another job downloading into\n"
    "the run directory, or bad command line, 130/143 stopped by SIGINT/SIGTERM (only the\n"
    "resumable .part file, with its .part.meta, is left).\n";

// The help of the album or the track command.
inline std::string JobUsage(bool album) {
    // The order is fixed by the texts: the head leaves the option list open, the shared part
    // continues and closes it, and the tail adds the exit statuses. The pieces are views, so they
    // are copied into a string that the caller owns.
    std::string usage(album ? kAlbumUsageHead : kTrackUsageHead);
    usage += kJobOptionsUsage;
    usage += album ? kAlbumUsageTail : kTrackUsageTail;
    return usage;
}

// Stands apart from the shared job options because here a retry concerns one block, which
// continues from its first missing byte, and because an interrupted fetch leaves no partial file
// to resume.
inline constexpr std::string_view kFetchUsage =
    "usage: sonavo-cli fetch URL TARGET [--connections N] [--retries N]\n"
    "\n"
    "Fetches the file at URL with several ranged connections at once. TARGET is a file, or a\n"
    "folder that exists or ends in / (the file name then comes from the address). The bytes go\n"
    "to TARGET.part first; the target is replaced only by the whole file.\n"
    "\n"
    "  --connections N  connections at once, 1 to 64 (default 3)\n"
    "  --retries N      how often a block is asked for again after a passing failure (connection\n"
    "                   refused, reset or cut short, no data, status 408, 429, 500, 502, 503,\n"
    "                   504), 0 to 100 (default 3, 0 for none). The block goes on from its first\n"
    "                   missing byte after 1 s, 2 s, 4 s ... or the wait the server asks for (at\n"
    "                   most 60 s).\n"
    "\n"
    "Progress goes to standard error.\n"
    "Exit status: 0 the file is whole, 1 the fetch failed (the reason on standard error), 2 bad\n"
    "command line, 130/143 stopped by SIGINT/SIGTERM (no partial file left).\n";

// RunUpdateCommand prints this for --help and hands it to UsageError when parsing fails or a
// positional argument is given. Without --yes the offer box is answered 1 instead of 0, which
// declines it and still exits with 0. A download still running after kDownloadLimit, two hours,
// exits with 1 just as a failed one does.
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
