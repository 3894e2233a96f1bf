// Fetching one file into place by streaming: the bytes go to "<target>.part" as they arrive
// (never held whole in memory), an interrupted fetch is resumed from there with a Range request
// guarded by If-Range, and the target appears only when the file is whole.
#pragma once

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
    FetchProgress onProgress;
    std::stop_token stop;
};

struct FetchedFile {
    std::int64_t size = 0;
    std::int64_t resumedFrom = 0; // bytes that were already in the partial file when the last attempt began
};

// The name of the partial file of a target, and of the file that keeps its validator.
std::string PartialPath(const std::string& targetPath);
std::string ValidatorPath(const std::string& targetPath);

// Sends the request WebRequest(address) sends for a GET, plus "Range: bytes=N-" and
// "If-Range: <validator>" when N bytes of the file are in the partial file. A 206 whose
// Content-Range starts at N (with the total of the earlier reply) is appended; a 200 starts
// again from byte 0. A 2xx reply with an empty body is a failure (BadReply). When the file is
// whole it is renamed over the target (waiting for the disk first when it replaces a file) and
// the validator file goes. On failure the target is untouched and the partial file stays for a
// later resume, except when the reply showed that its bytes cannot be used.
// Failures: Stopped, FileSystem, and the transfer kinds (Connect, TimedOut, CutShort,
// HttpStatus with retryAfter, BadReply).
Result<FetchedFile> FetchToFile(const FileFetchRequest& request);

} // namespace sonavo::net
