#include "net/curl_common.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "os/environment.h"
#include "text/encoding.h"

namespace sonavo::net {
namespace {

std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    shareLocks[static_cast<std::size_t>(data) % shareLocks.size()].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*) {
    shareLocks[static_cast<std::size_t>(data) % shareLocks.size()].unlock();
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string SystemCaBundlePath() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->age >= CURLVERSION_SEVENTH && info->cainfo && *info->cainfo) return info->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

// The system bundle followed by the extra CA file, read once per extra file name: libcurl
// then trusts both, and connections made under other trust are never reused for it.
std::string CaBundleWithExtra(const std::string& extraCaFile) {
    static std::mutex lock;
    static std::string cachedPath;
    static std::string cachedBundle;
    std::lock_guard guard(lock);
    if (cachedPath != extraCaFile || cachedBundle.empty()) {
        std::string extra = ReadWholeFile(extraCaFile);
        if (extra.empty()) return {};
        cachedBundle = ReadWholeFile(SystemCaBundlePath());
        cachedBundle += '\n';
        cachedBundle += extra;
        cachedPath = extraCaFile;
    }
    return cachedBundle;
}

} // namespace

void CurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* CurlShare() {
    // Never cleaned up: threads that are never joined may use it until the process ends.
    static CURLSH* share = [] {
        CurlGlobalInit();
        CURLSH* handle = curl_share_init();
        if (!handle) return handle;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, LockShare);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, UnlockShare);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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
    if (extraCaFile.empty()) return;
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

CurlEasy MakeCurlEasy() {
    CurlGlobalInit();
    return CurlEasy(curl_easy_init());
}

bool AppendToSlist(CurlSlist& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return false;
    list.release();
    list.reset(extended);
    return true;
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
