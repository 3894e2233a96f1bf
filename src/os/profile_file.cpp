#include "os/profile_file.h"

#include "os/file_descriptor.h"
#include "os/files.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace sonavo::os {

namespace {

using namespace text::literals;

std::string ErrorText(int error) {
    char buffer[256];
    return text::FromUtf8(strerror_r(error, buffer, sizeof buffer));
}

// "<what>：<the text of error>" (GBK), as the settings box shows it.
Failure FileFailure(const std::string& gbkWhat, int error) {
    return MakeFailure(FailureKind::FileSystem, gbkWhat + "："_gbk + ErrorText(error), error);
}

// False with errno set when the file exists but cannot be read; a missing file is empty.
bool ReadFileIfPresent(const std::string& nativePath, std::string& bytes) {
    bytes.clear();
    FileDescriptor fd(::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Lines end at CR LF, at a lone LF or at a lone CR.
std::vector<std::string> SplitLines(std::string_view content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\r' && content[i] != '\n') continue;
        lines.emplace_back(content.substr(start, i - start));
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < content.size()) lines.emplace_back(content.substr(start));
    return lines;
}

std::string_view TrimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

struct ProfileLine {
    enum class Kind { Other, Section, Entry };
    Kind kind = Kind::Other;
    std::string name; // section name or key
    std::string value;
};

ProfileLine ParseLine(std::string_view raw) {
    ProfileLine line;
    const std::string_view trimmed = TrimBlanks(raw);
    if (trimmed.empty() || trimmed.front() == ';') return line;
    if (trimmed.front() == '[') {
        // ']' can be the second byte of a double-byte character, so search by characters.
        const long close = text::Find(trimmed, "]", 2);
        if (close != -1) {
            line.kind = ProfileLine::Kind::Section;
            line.name = TrimBlanks(trimmed.substr(1, static_cast<std::size_t>(close) - 2));
        }
        return line;
    }
    line.kind = ProfileLine::Kind::Entry;
    const long equals = text::Find(trimmed, "=");
    if (equals == -1) {
        line.name = trimmed;
        return line;
    }
    line.name = TrimBlanks(trimmed.substr(0, static_cast<std::size_t>(equals) - 1));
    line.value = TrimBlanks(trimmed.substr(static_cast<std::size_t>(equals)));
    return line;
}

// At most maxBytes bytes, never ending inside a double-byte character.
std::string CutToBuffer(std::string_view value, std::size_t maxBytes) {
    if (value.size() <= maxBytes) return std::string(value);
    std::size_t end = 0;
    while (end < value.size()) {
        const std::size_t next = end + text::CharLength(value, end);
        if (next > maxBytes) break;
        end = next;
    }
    return std::string(value.substr(0, end));
}

// Replaced whole through a temporary file, so the file under its name is always either the old
// or the new one; the failures in the words the settings box shows.
Status ReplaceFile(std::string_view gbkPath, std::string_view bytes) {
    return WriteFileAtomically(gbkPath, bytes, WriteSync::Always, [gbkPath](WriteStep step, int error) {
        if (step == WriteStep::CreateTemporary)
            return FileFailure("无法创建临时文件 "_gbk + std::string(gbkPath) + ".tmp", error);
        return FileFailure("无法写入配置文件 "_gbk + std::string(gbkPath), error);
    });
}

} // namespace

std::string ReadProfileString(std::string_view gbkPath, std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::size_t bufferSize) {
    if (bufferSize == 0) return {};
    const std::size_t maxBytes = bufferSize - 1;
    std::string content;
    if (!ReadFileIfPresent(text::NativePath(gbkPath), content)) return CutToBuffer(defaultValue, maxBytes);
    bool inSection = false;
    for (const std::string& raw : SplitLines(content)) {
        const ProfileLine line = ParseLine(raw);
        if (line.kind == ProfileLine::Kind::Section) {
            inSection = text::EqualsIgnoreCase(line.name, section);
        } else if (inSection && line.kind == ProfileLine::Kind::Entry &&
                   text::EqualsIgnoreCase(line.name, key)) {
            std::string_view value = line.value;
            // One pair of matching quotes around the whole value is dropped.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return CutToBuffer(value, maxBytes);
        }
    }
    return CutToBuffer(defaultValue, maxBytes);
}

bool WriteProfileString(std::string_view gbkPath, std::string_view section, std::string_view key,
                        std::string_view value) {
    return WriteProfileStringChecked(gbkPath, section, key, value).ok();
}

Status WriteProfileStringChecked(std::string_view gbkPath, std::string_view section, std::string_view key,
                                 std::string_view value) {
    if (TrimBlanks(section).empty() || TrimBlanks(key).empty())
        return MakeFailure(FailureKind::Invalid, "配置文件的节名和键名不能为空"_gbk);
    std::string content;
    // A file that exists but cannot be read is not replaced: its other keys would be lost.
    if (!ReadFileIfPresent(text::NativePath(gbkPath), content)) {
        const int error = errno; // before anything else can change it
        return FileFailure("无法读取配置文件 "_gbk + std::string(gbkPath), error);
    }

    std::vector<std::string> lines = SplitLines(content);
    std::vector<ProfileLine> parsed;
    parsed.reserve(lines.size());
    for (const std::string& line : lines)
        parsed.push_back(ParseLine(line));

    const std::string entry = std::string(TrimBlanks(key)) + "=" + std::string(value);
    std::optional<std::size_t> firstSection;
    bool inSection = false;
    bool changed = false;
    for (std::size_t i = 0; i < parsed.size() && !changed; ++i) {
        if (parsed[i].kind == ProfileLine::Kind::Section) {
            inSection = text::EqualsIgnoreCase(parsed[i].name, section);
            if (inSection && !firstSection) firstSection = i;
        } else if (inSection && parsed[i].kind == ProfileLine::Kind::Entry &&
                   text::EqualsIgnoreCase(parsed[i].name, key)) {
            // Changed in place; the key keeps the spelling the file has.
            lines[i] = parsed[i].name + "=" + std::string(value);
            changed = true;
        }
    }
    if (!changed && firstSection) {
        // A new key goes behind the last non-blank line of its section.
        std::size_t insertAt = *firstSection + 1;
        for (std::size_t i = *firstSection + 1; i < parsed.size(); ++i) {
            if (parsed[i].kind == ProfileLine::Kind::Section) break;
            if (!TrimBlanks(lines[i]).empty()) insertAt = i + 1;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
    } else if (!changed) {
        lines.push_back("[" + std::string(TrimBlanks(section)) + "]");
        lines.push_back(entry);
    }

    std::string output;
    output.reserve(content.size() + entry.size() + section.size() + 8);
    for (const std::string& line : lines) {
        output += line;
        output += "\r\n";
    }
    return ReplaceFile(gbkPath, output);
}

} // namespace sonavo::os
