#include "toolkit/settings_file.h"

#include "os/environment.h"
#include "os/profile_file.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/text_helpers.h"

namespace sonavo {

namespace {

using text::FromUtf8;

constexpr std::size_t kReadBuffer = 10240;

const std::string& LineBreakMark() {
    static const std::string mark = "><br><";
    return mark;
}

const std::string& QuoteMark() {
    static const std::string mark = FromUtf8("#引号");
    return mark;
}

// The settings file holds one key per line: every line break is written as a mark, lone CR
// or LF (text from outside) too, so no value can spill over into further keys.
// Byte by byte: CR, LF and '"' are never the second byte of a double-byte character, and a
// stray lead byte in front of one (text from outside) must not hide it from the escaping.
std::string EscapeValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
            escaped += LineBreakMark();
        } else if (c == '"') {
            escaped += QuoteMark();
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// At most maxBytes bytes of text, never ending inside a double-byte character.
std::size_t CutLength(std::string_view text, std::size_t maxBytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + text::CharLength(text, end);
        if (next > maxBytes) break;
        end = next;
    }
    return end;
}

// Loading reads a value into a buffer of kReadBuffer bytes, the way profile files are read:
// blanks around it dropped, one pair of enclosing quotes removed, then cut between characters
// to what fits. A longer value (a log of megabytes) is stored only as far as it comes back, so
// the file does not grow by what no start ever sees; what comes back stays the same.
std::string FitToReadBuffer(const std::string& value) {
    const std::size_t maxBytes = kReadBuffer - 1;
    if (value.size() <= maxBytes) return value;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::string_view trimmed =
        std::string_view(value).substr(first, value.find_last_not_of(" \t") - first + 1);

    if (trimmed.size() >= 2 && isQuote(trimmed.front()) && trimmed.back() == trimmed.front()) {
        // The reader removes the quotes before cutting: keep them around the part it keeps.
        const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
        const std::size_t kept = CutLength(inner, maxBytes);
        if (kept == inner.size()) return value;
        return trimmed.front() + std::string(inner.substr(0, kept)) + trimmed.front();
    }
    // The stored part must not end in blanks, which the reader would drop, nor in a quote
    // matching the opening one, which it would remove with that one: when the cut falls
    // there, the characters up to the next other one are kept too (the reader cuts them off).
    std::size_t end = CutLength(trimmed, maxBytes);
    const auto readAsIs = [&](std::size_t e) {
        if (e == 0) return true;
        const char last = trimmed[e - 1];
        return !isBlank(last) && !(e >= 2 && isQuote(trimmed.front()) && last == trimmed.front());
    };
    while (end < trimmed.size() && !readAsIs(end))
        end += text::CharLength(trimmed, end);
    if (end >= trimmed.size()) return value;
    return std::string(trimmed.substr(0, end));
}

std::string UnescapeValue(const std::string& stored) {
    std::string value = text::Replace(stored, LineBreakMark(), "\r\n");
    return text::Replace(value, QuoteMark(), "\"");
}

bool IsExcluded(const std::string& name, const std::string& excluded) {
    std::size_t begin = 0;
    while (begin <= excluded.size()) {
        std::size_t end = excluded.find('|', begin);
        if (end == std::string::npos) end = excluded.size();
        if (end > begin && excluded.compare(begin, end - begin, name) == 0 && end - begin == name.size()) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

enum class Kind { EditBoxes, CheckBoxes };

std::string SectionName(Kind kind) {
    return FromUtf8(kind == Kind::EditBoxes ? "编辑框" : "选择框");
}

SaveOutcome Save(Kind kind, Toolkit& tk, const std::string& window, const std::string& settingsPath,
                 const std::string& excluded) {
    const std::string path = settingsPath.empty() ? SettingsFilePath() : settingsPath;
    const std::string section = SectionName(kind);
    const std::string ticked = FromUtf8("真");
    const std::string unticked = FromUtf8("假");
    const std::vector<std::string> names = tk.FindControls(window, section);

    SaveOutcome outcome;
    outcome.count = static_cast<int>(names.size());
    for (const std::string& name : names) {
        if (IsExcluded(name, excluded)) continue;
        const ControlRef control{window, name};
        const std::string value = kind == Kind::EditBoxes ? FitToReadBuffer(EscapeValue(tk.ReadText(control)))
                                                          : (tk.ReadChecked(control) ? ticked : unticked);
        const Status written = os::WriteProfileStringChecked(path, section, name, value);
        if (!written && outcome.ok) {
            outcome.ok = false;
            outcome.error = written.failure().reason.empty() ? path : written.failure().reason;
        }
    }
    return outcome;
}

int Load(Kind kind, Toolkit& tk, const std::string& window, const std::string& settingsPath) {
    const std::string path = settingsPath.empty() ? SettingsFilePath() : settingsPath;
    const std::string section = SectionName(kind);
    const std::string unticked = FromUtf8("假");
    const std::vector<std::string> names = tk.FindControls(window, section);
    for (const std::string& name : names) {
        const std::string stored = os::ReadProfileString(path, section, name, {}, kReadBuffer);
        // Missing file, missing key or empty value: the control keeps what it was created with.
        if (stored.empty()) continue;
        const ControlRef control{window, name};
        if (kind == Kind::EditBoxes) {
            tk.WriteText(control, UnescapeValue(stored));
        } else {
            tk.WriteChecked(control, stored != unticked);
        }
    }
    return static_cast<int>(names.size());
}

} // namespace

std::string SettingsFilePath() {
    const std::string dataFolder = os::RunDirectory() + "/data";
    if (!text::DirectoryExists(dataFolder)) text::CreateDirectoryPath(dataFolder);
    return dataFolder + "/setsoft.ini";
}

SaveOutcome SaveEditBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath,
                          const std::string& excluded) {
    return Save(Kind::EditBoxes, tk, window, settingsPath, excluded);
}

SaveOutcome SaveCheckBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath,
                           const std::string& excluded) {
    return Save(Kind::CheckBoxes, tk, window, settingsPath, excluded);
}

int LoadEditBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath) {
    return Load(Kind::EditBoxes, tk, window, settingsPath);
}

int LoadCheckBoxes(Toolkit& tk, const std::string& window, const std::string& settingsPath) {
    return Load(Kind::CheckBoxes, tk, window, settingsPath);
}

SaveOutcome SaveSettings(Toolkit& tk) {
    const std::string window = MainWindowName();
    SaveOutcome edits = SaveEditBoxes(tk, window);
    const SaveOutcome checks = SaveCheckBoxes(tk, window);
    edits.count += checks.count;
    if (edits.ok && !checks.ok) {
        edits.ok = false;
        edits.error = checks.error;
    }
    return edits;
}

void LoadSettings(Toolkit& tk) {
    const std::string window = MainWindowName();
    LoadEditBoxes(tk, window);
    LoadCheckBoxes(tk, window);
}

} // namespace sonavo
