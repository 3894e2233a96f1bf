#include "text/encoding.h"

#include <cerrno>
#include <iconv.h>

namespace sonavo::text {

namespace {

// One conversion handle per direction and thread: iconv handles keep state and must not
// be shared between threads.
class Converter {
  public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

    // Converts the whole input; a byte that cannot be converted is replaced by `substitute`
    // (or by `special` for the byte `specialByte`) and the conversion goes on behind it.
    std::string Convert(std::string_view input, std::string_view substitute, int specialByte = -1,
                        std::string_view special = {}) {
        std::string output;
        if (input.empty() || !valid()) return output;
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        output.reserve(input.size() * 3 / 2 + 8);
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        char buffer[4096];
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = iconv(handle_, &in, &inLeft, &out, &outLeft);
            output.append(buffer, static_cast<std::size_t>(out - buffer));
            if (rc != static_cast<std::size_t>(-1)) continue;
            if (errno == E2BIG) continue;
            // EILSEQ or an incomplete sequence at the end: replace one byte and go on.
            const bool isSpecial = specialByte >= 0 && static_cast<unsigned char>(*in) == specialByte;
            output += isSpecial ? special : substitute;
            ++in;
            --inLeft;
            iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        }
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        iconv(handle_, nullptr, nullptr, &out, &outLeft);
        output.append(buffer, static_cast<std::size_t>(out - buffer));
        return output;
    }

  private:
    iconv_t handle_;
};

} // namespace

std::string ToUtf8(std::string_view gbk) {
    thread_local Converter converter("UTF-8", "GB18030");
    // 0x80 alone is the euro sign in code page 936 but not valid GB18030.
    return converter.Convert(gbk, "\xEF\xBF\xBD", 0x80, "\xE2\x82\xAC");
}

std::string FromUtf8(std::string_view utf8) {
    thread_local Converter converter("GB18030", "UTF-8");
    return converter.Convert(utf8, "?");
}

std::filesystem::path ToFsPath(std::string_view gbkPath) {
    // The narrow path is passed to the system as it is: no locale conversion takes place.
    return std::filesystem::path(NativePath(gbkPath));
}

std::string NativePath(std::string_view gbkPath) {
    return ToUtf8(gbkPath);
}

std::string FromFsPath(const std::filesystem::path& path) {
    return FromUtf8(path.native());
}

inline namespace literals {
std::string operator""_gbk(const char* utf8, std::size_t length) {
    return FromUtf8({utf8, length});
}
} // namespace literals

} // namespace sonavo::text
