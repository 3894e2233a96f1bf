// libcurl set-up shared by every HTTP user in this layer: one global initialisation, one
// process-wide share of TLS sessions and DNS entries (so that many short requests to one host
// do not each pay a full TLS handshake), and the TLS trust rules. Connections are kept per
// thread, by the easy handles each thread keeps.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "os/result.h"

namespace sonavo::net {

// OpenSSL without its exit-time clean-up, before anything else of this process uses it; safe
// to call from any thread, any number of times.
void OpenSslInit();

// curl_global_init, once per process (after OpenSslInit); safe to call from any thread, any
// number of times.
void CurlGlobalInit();

// The process-wide share handle (TLS sessions, DNS), created on first use.
// It lives until the process ends: worker threads may still be using it then.
CURLSH* CurlShare();

// Certificates and host names are always verified. The system's trust store is used, and
// the PEM file named by SONAVO_CA_FILE (os::CaFile()) is trusted in addition when set and
// readable.
void ApplyTlsSettings(CURL* easy);

// What every easy handle of ours gets: the share, the TLS settings, no signals (worker
// threads), HTTP/1.1 (header texts are read as the server wrote them).
void ApplyCommonSettings(CURL* easy);

// Web protocols only; redirects followed (when asked) up to ten times, and from an https
// address only to https addresses.
void ApplyRedirectRules(CURL* easy, std::string_view curlUrl, bool follow);

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new easy handle (after CurlGlobalInit); null when libcurl cannot make one.
CurlEasy MakeCurlEasy();

// An easy handle that this thread gave back with RecycleCurlEasy, else a new one. Many short
// requests one after another then do not each set up a handle (with its internal multi
// handle and wake-up socket pair).
CurlEasy TakeCurlEasy();

// Gives a handle whose request has ended back for a later TakeCurlEasy on this thread; a few
// are kept, the rest cleaned up.
void RecycleCurlEasy(CurlEasy easy);

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Appends one line to the list; false when libcurl could not allocate it.
bool AppendToSlist(CurlSlist& list, const std::string& line);

// The failure of a transfer that libcurl ended with code, or that ended well (CURLE_OK) with a
// final reply of httpStatus that is not a success. httpStatus is 0 when no reply came, and
// retryAfterHeader the Retry-After value of that reply (empty when it had none). Kinds:
// Connect (not resolved, refused, TLS handshake broken off), Untrusted (a certificate that is
// not trusted, or not for the host), TimedOut, CutShort (reset, closed
// early, nothing received), HttpStatus, BadReply (a reply libcurl could not read, too many
// redirects), Invalid (an address libcurl cannot use), Stopped (a callback ended the transfer),
// Other (everything else, including a write callback that refused the data: the caller knows
// why). The reason is libcurl's text, or "HTTP status N".
Failure FailureFromCurl(CURLcode code, long httpStatus, std::string_view retryAfterHeader);

// The address as libcurl needs it: GBK text to UTF-8, then bytes above 0x7F and spaces
// percent-encoded (everything else, including existing %XX escapes, unchanged).
std::string AddressForCurl(const std::string& gbkAddress);

} // namespace sonavo::net
