// Cutting markers out of text, several replacements in one call, folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonavo::text {

// In both markers "#引号" stands for one double quote.
std::string TextBetween(std::string_view text, std::string_view left, std::string_view right, long start = 1,
                        bool ignoreCase = false);
std::string TextBetweenReverse(std::string_view text, std::string_view right, std::string_view left,
                               bool ignoreCase = false);

struct ReplacePair {
    std::optional<std::string> find;
    std::optional<std::string> replacement;
};

// Up to five pairs, applied in order, each on the result of the one before.
// count omitted: all occurrences; caseSensitive defaults to false.
std::string ReplaceMany(std::string_view text, std::optional<long> count, std::optional<long> start,
                        std::optional<bool> caseSensitive, std::string_view find1,
                        std::string_view replacement1, const ReplacePair& pair2 = {},
                        const ReplacePair& pair3 = {}, const ReplacePair& pair4 = {},
                        const ReplacePair& pair5 = {});

// Only the mandatory arguments, as every caller uses it: all occurrences, case ignored.
std::string ReplaceMany(std::string_view text, std::string_view find1, std::string_view replacement1,
                        const ReplacePair& pair2 = {}, const ReplacePair& pair3 = {},
                        const ReplacePair& pair4 = {}, const ReplacePair& pair5 = {});

bool DirectoryExists(std::string_view gbkPath);
// Creates every missing folder of an absolute '/'-separated path; the part before the first
// separator is never created. True when the path names a directory afterwards.
bool CreateDirectoryPath(std::string_view gbkPath);

} // namespace sonavo::text
