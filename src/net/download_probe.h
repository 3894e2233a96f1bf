// What a segmented download asks a server before it fetches: the size of the file and what
// names its version, and the name the server gives it (Content-Location). Both read only the
// headers of a GET.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "net/curl_common.h"
#include "os/result.h"

namespace sonavo::net {

// The request headers of every request of a segmented download, one line each.
inline constexpr const char* kDownloadHeaderLines[] = {
    "Accept: */*",
    "Accept-Language: zh-cn",
    "Accept-Encoding: gzip, deflate",
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)",
};

// Appends kDownloadHeaderLines; false when libcurl could not allocate them.
bool AppendDownloadHeaders(CurlSlist& headers);

// The file at an address as a reply describes it: its size and its validators.
struct RemoteFile {
    std::int64_t size = -1;   // Content-Length; -1 when the reply has none (0 is an empty file)
    std::string etag;         // a strong ETag only: a weak one never matches in If-Range
    std::string lastModified; // empty when none

    // What If-Range sends back: the strong ETag, else the date; empty when the reply had neither.
    const std::string& validator() const { return etag.empty() ? lastModified : etag; }
    // Whether a reply with these validators shows another version of the file than this one:
    // the ETags differ when both have one, else the dates when both have one.
    bool OtherVersionThan(const RemoteFile& reply) const;
    // Whether its validators show the same version: the ETags match when both have one, else
    // the dates when both have one.
    bool SameVersionAs(const RemoteFile& reply) const;
};

// The size and validators of a GET of the address (as libcurl takes it). A failure when no reply
// arrived or the reply is not a success; Stopped when the stop token ended it.
Result<RemoteFile> QueryDownloadSize(const std::string& curlUrl, std::stop_token stop);

// The Content-Location the server gives the address (GBK), empty when none or on any failure.
std::string ContentLocationOf(const std::string& url);

} // namespace sonavo::net
