#include "update/update_check.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "net/json_document.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "update/desktop_shortcut.h"

namespace sonavo::update {

using namespace text::literals;

namespace {

// The path with links and "."/".." resolved as far as it exists, so that a link into /tmp or
// to the desktop counts as what it leads to.
std::filesystem::path Resolved(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    // "/tmp/" and "/tmp" alike.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

// path is folder itself or lies below it, component by component ("/tmp2" is not below "/tmp").
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    auto inner = path.begin();
    for (const auto& component : folder) {
        if (inner == path.end() || *inner != component) return false;
        ++inner;
    }
    return true;
}

} // namespace

bool UpdateIndex::OffersAnotherVersion() const {
    return !version.empty() && version != kCurrentVersion;
}

UpdateIndex ReadUpdateIndex() {
    net::JsonDocument index;
    index.LoadFromUrl(os::ToolServer() + os::UpdateFolder() + "/index.json");
    return {index.GetText("版本"_gbk), index.GetText("更新说明"_gbk), index.GetText("文件名"_gbk),
            index.GetText("下载地址"_gbk)};
}

bool IsDiscouragedRunDirectory(const std::string& gbkRunDirectory) {
    if (gbkRunDirectory.empty()) return false;
    std::vector<std::filesystem::path> places = {"/tmp", "/var/tmp"};
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && tmpdir[0] == '/') places.emplace_back(tmpdir);
    if (const std::string desktop = DesktopFolder(); !desktop.empty())
        places.push_back(text::ToFsPath(desktop));
    const std::filesystem::path runDirectory = Resolved(text::ToFsPath(gbkRunDirectory));
    for (const auto& place : places) {
        const std::filesystem::path folder = Resolved(place);
        // A TMPDIR of "/" would take in every folder.
        if (folder != folder.root_path() && IsWithin(runDirectory, folder)) return true;
    }
    return false;
}

} // namespace sonavo::update
