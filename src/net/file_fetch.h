// Fetching one file into place by streaming: the bytes go to "<target>.part" as they arrive
// (never held whole in memory), an interrupted fetch is resumed from there with a Range request
// guarded by If-Range, and the target appears only when the file is whole. No file is written
// through a link: a symbolic link (or fifo, socket, second hard link) at the name of the partial
// file or of its validator is removed and a file of our own made in its place, and the rename
// replaces a link at the target itself, never what it leads to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "net/retry_policy.h"
#include "os/result.h"

namespace sonavo::net {

// Bytes stored so far and the whole size (-1 while unknown). Called from the fetching thread.
using FetchProgress = std::function<void(std::int64_t done, std::int64_t total)>;

struct FileFetchRequest {
    std::string address;    // GBK, as WebRequest takes it
    std::string targetPath; // GBK; "<targetPath>.part" and its validator file lie beside it
    RetryPolicy retry;      // retries of a transient failure, resuming where the bytes stopped
    RetryNotice onRetry;
    RetryWait waitToRetry; // the wait before each retry; empty: a sleep unless stopped
    FetchProgress onProgress;
    std::stop_token stop;
    // The longest pause in the flow of bytes before a request is given up (TimedOut); 0 keeps
    // WebRequest's 15 s.
    std::chrono::milliseconds stallLimit{0};
};

struct FetchedFile {
    std::int64_t size = 0;
    std::int64_t resumedFrom = 0; // bytes that were already in the partial file when the last attempt began
};

// The name of the partial file of a target, and of the file that keeps its validator: three
// lines, the header name ("ETag", or "Last-Modified" when the reply had no strong entity tag),
// its value and the whole size (-1 while unknown). Both exist only while the partial file holds
// bytes: they are made with the first body byte of a reply (the validator before the bytes it
// vouches for), so a fetch
// ended before that, by a stop or by the end of the program, leaves neither behind.
std::string PartialPath(const std::string& targetPath);
std::string ValidatorPath(const std::string& targetPath);

// Sends the request WebRequest(address) sends for a GET, plus "Range: bytes=N-" and
// "If-Range: <validator>" when N bytes of the file are in the partial file and their validator
// is known (partial bytes without one are dropped). A 206 whose Content-Range starts at N (with
// the total of the earlier reply) is appended; a 200 starts again from byte 0; a 416 means whole
// when the partial file already holds the whole size. The file is whole when it has the size
// the reply announced (Content-Length, Content-Range total), or, without one, when the body
// ended cleanly; a shorter body is CutShort and is resumed by the next attempt, except that a 206
// that brought the whole range its Content-Range announced, short of the file's end, is
// followed at once by a request for the rest (no retry used, no wait). A 2xx reply
// with an empty body is a failure (BadReply). When the file is whole it is renamed over the
// target (waiting for the disk first when it replaces a file) and the validator file goes. On
// failure the target is untouched and the partial file stays for a later resume, except when it
// is empty or the reply showed that its bytes cannot be used (a 206 or 416 that does not fit
// them: the fetch then starts again from byte 0 once, without counting that as a retry).
// Retries follow request.retry: every transient failure uses one, and only an attempt that got
// meaningfully further than all before it (DownloadProgress) earns request.retry.retries more
// from there; onRetry then sees the larger budget.
// The partial file is locked while it exists: a second fetch of the same target fails (FileSystem,
// "in use"), before any request when the partial file is there already. A stop ends the call
// within about a second, keeping the partial file when it holds bytes.
// Failures: Invalid, Stopped, FileSystem, and the transfer kinds (Connect, TimedOut, CutShort,
// HttpStatus with retryAfter, BadReply).
Result<FetchedFile> FetchToFile(const FileFetchRequest& request);

} // namespace sonavo::net
