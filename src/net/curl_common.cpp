#include "net/curl_common.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>

#include "net/retry_policy.h"
#include "os/environment.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::net {
namespace {

// Kept to the process end, like the share they guard: worker threads may still lock them then.
using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;
ShareLocks& TheShareLocks() {
    static os::ProcessWide<ShareLocks> locks;
    return locks.get();
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    TheShareLocks()[static_cast<std::size_t>(data) % TheShareLocks().size()].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*) {
    TheShareLocks()[static_cast<std::size_t>(data) % TheShareLocks().size()].unlock();
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const curl_version_info_data* VersionInfo() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->age >= CURLVERSION_SEVENTH ? info : nullptr;
}

std::string SystemCaBundlePath() {
    const curl_version_info_data* info = VersionInfo();
    if (info && info->cainfo && *info->cainfo) return info->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

// The hashed certificate folder that libcurl was built to use, empty when there is none.
const std::string& SystemCaFolder() {
    static os::ProcessWide<const std::string> folder([] {
        const curl_version_info_data* info = VersionInfo();
        if (!info || !info->capath || !*info->capath) return std::string();
        std::error_code error;
        return std::filesystem::is_directory(info->capath, error) ? std::string(info->capath) : std::string();
    }());
    return folder.get();
}

// The system bundle followed by the extra CA file, read once per extra file name: libcurl
// then trusts both. Only for systems without a hashed certificate folder.
std::string CaBundleWithExtra(const std::string& extraCaFile) {
    struct Cache {
        std::mutex lock;
        std::string path;
        std::string bundle;
    };
    static os::ProcessWide<Cache> cache;
    std::lock_guard guard(cache->lock);
    if (cache->path != extraCaFile || cache->bundle.empty()) {
        std::string extra = ReadWholeFile(extraCaFile);
        if (extra.empty()) return {};
        cache->bundle = ReadWholeFile(SystemCaBundlePath());
        cache->bundle += '\n';
        cache->bundle += extra;
        cache->path = extraCaFile;
    }
    return cache->bundle;
}

// Whether the file can be read and is not empty; a file found readable once is taken as
// readable from then on, so a request does not open it again.
bool Readable(const std::string& path) {
    struct Known {
        std::mutex lock;
        std::string readablePath;
    };
    static os::ProcessWide<Known> known;
    {
        std::lock_guard guard(known->lock);
        if (path == known->readablePath) return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in || in.peek() == std::ifstream::traits_type::eof()) return false;
    std::lock_guard guard(known->lock);
    known->readablePath = path;
    return true;
}

// Easy handles that ended their request object, kept for the next one on this thread: a fresh
// handle brings its own internal multi handle and wake-up socket pair with it.
constexpr std::size_t kSpareHandlesPerThread = 2;
constexpr long kMaxRedirects = 10;
thread_local std::vector<CurlEasy> spareHandles;

} // namespace

void OpenSslInit() {
    // Threads that are never joined may still be inside a TLS transfer when the process
    // exits; OpenSSL's own exit-time clean-up would free its locks under them.
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        OpenSslInit();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

CURLSH* CurlShare() {
    // Never cleaned up: threads that are never joined may use it until the process ends.
    static CURLSH* share = [] {
        CurlGlobalInit();
        CURLSH* handle = curl_share_init();
        if (!handle) return handle;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, LockShare);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, UnlockShare);
        // Only what libcurl allows threads to share while they transfer at once: connections
        // stay with each thread's own easy handles (a shared connection cache is not safe
        // across concurrent transfers), TLS sessions and DNS entries are shared.
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return handle;
    }();
    return share;
}

void ApplyTlsSettings(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string extraCaFile = os::CaFile();
    if (extraCaFile.empty() || !Readable(extraCaFile)) return; // the system's trust alone
    // The extra file as the CA file and the system's certificates through their folder: no
    // bundle copied into every handle, and connections made under other trust (another file
    // name) are never reused for this one.
    if (const std::string& folder = SystemCaFolder(); !folder.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, extraCaFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, folder.c_str());
        return;
    }
    const std::string bundle = CaBundleWithExtra(extraCaFile);
    if (bundle.empty()) return; // unreadable file: the system's trust alone
    curl_blob blob{};
    blob.data = const_cast<char*>(bundle.data());
    blob.len = bundle.size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

void ApplyCommonSettings(CURL* easy) {
    if (CURLSH* share = CurlShare()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    ApplyTlsSettings(easy);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
}

void ApplyRedirectRules(CURL* easy, std::string_view curlUrl, bool follow) {
    // Only web addresses, and never from https down to http: a redirect must not move a
    // request off the protection it started with.
    const bool secure = curlUrl.size() >= 6 && text::EqualsIgnoreCase(curlUrl.substr(0, 6), "https:");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
}

CurlEasy MakeCurlEasy() {
    CurlGlobalInit();
    return CurlEasy(curl_easy_init());
}

CurlEasy TakeCurlEasy() {
    if (spareHandles.empty()) return MakeCurlEasy();
    CurlEasy easy = std::move(spareHandles.back());
    spareHandles.pop_back();
    return easy;
}

void RecycleCurlEasy(CurlEasy easy) {
    if (!easy) return;
    // Nothing of the last request stays set (its callbacks point into a dead object); the
    // handle keeps only what libcurl keeps across a reset.
    curl_easy_reset(easy.get());
    if (spareHandles.size() < kSpareHandlesPerThread) spareHandles.push_back(std::move(easy));
}

bool AppendToSlist(CurlSlist& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return false;
    list.release();
    list.reset(extended);
    return true;
}

Failure FailureFromCurl(CURLcode code, long httpStatus, std::string_view retryAfterHeader) {
    Failure failure;
    failure.httpStatus = static_cast<int>(httpStatus);
    // A server that sends Retry-After asks for a pause whatever became of the rest of its reply.
    if (!retryAfterHeader.empty())
        failure.retryAfter = ParseRetryAfter(retryAfterHeader, std::chrono::system_clock::now());
    if (code == CURLE_OK) {
        failure.kind = FailureKind::HttpStatus;
        failure.reason = "HTTP status " + std::to_string(httpStatus);
        return failure;
    }
    failure.code = static_cast<int>(code);
    failure.reason = curl_easy_strerror(code);
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR: // mostly a handshake that the peer broke off
        failure.kind = FailureKind::Connect;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        failure.kind = FailureKind::TimedOut;
        break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        failure.kind = FailureKind::CutShort;
        break;
    case CURLE_HTTP_RETURNED_ERROR:
        failure.kind = FailureKind::HttpStatus;
        failure.reason = "HTTP status " + std::to_string(httpStatus);
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
        failure.kind = FailureKind::BadReply;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
        failure.kind = FailureKind::Untrusted;
        break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        failure.kind = FailureKind::Invalid;
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        failure.kind = FailureKind::Stopped;
        break;
    default:
        failure.kind = FailureKind::Other;
        break;
    }
    return failure;
}

std::string AddressForCurl(const std::string& gbkAddress) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string utf8 = text::ToUtf8(gbkAddress);
    std::string result;
    result.reserve(utf8.size());
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x7F || byte == ' ') {
            result += '%';
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace sonavo::net
