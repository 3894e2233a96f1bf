// The main window's controls in design order: one table for the Qt window and the console
// toolkit, so both have the same names, kinds, texts and states.
#pragma once

#include <string>
#include <vector>

namespace sonavo {

enum class ControlKind {
    Label,         // 标签
    Button,        // 按钮
    EditBox,       // 编辑框 (one line)
    LogBox,        // 编辑框 (multi-line with vertical scroll bar)
    CheckBox,      // 选择框
    RadioButton,   // 单选框
    GroupBox,      // 分组框
    TabControl,    // 选择夹
    Hyperlink,     // 超级链接框
    Timer,         // 时钟
    UnzipComponent // ZIP压缩
};

struct ControlSpec {
    std::string name; // GBK
    ControlKind kind;
    std::string container; // GBK: "" for the window, a group box name, or tab control name + "#" + tab index
                           // (0-based)
    int left, top, width, height;
    std::string text;     // GBK initial text or caption; a tab control: its tab captions joined by "|"
    bool checked = false; // check box / radio button
    int timerPeriod = 0;  // timer
    bool visible = true;
    std::string target; // hyperlink target
};

// Type name used by Find controls: "编辑框", "选择框", "单选框", ... (GBK).
std::string ControlTypeName(ControlKind kind);

struct WindowSpec {
    std::string name;    // GBK
    std::string caption; // GBK design caption (the created handler replaces it)
    int left, top, width, height;
    std::vector<ControlSpec> controls;
};

// The main window for the given platform host (the example addresses name it).
WindowSpec MainWindowSpec(const std::string& platformHost);

// Control names used by program logic (UTF-8 literals; MainControl() converts).
namespace names {
inline constexpr const char* kStartButton = "按钮6";
inline constexpr const char* kLogBox = "编辑框15";
inline constexpr const char* kAlbumBox = "编辑框_Sonavo专辑";
inline constexpr const char* kFirstPageBox = "编辑框_开始页面";
inline constexpr const char* kLastPageBox = "编辑框_结束页面";
inline constexpr const char* kTrackBox = "编辑框_Sonavo单个";
inline constexpr const char* kAlbumRadio = "单选框_Sonavo专辑";
inline constexpr const char* kTrackRadio = "单选框_Sonavo单个";
inline constexpr const char* kMp3Box = "选择框_mp3";
inline constexpr const char* kKeepM4aBox = "选择框_保留m4a";
// Ticked: a track whose audio is already stored is not fetched again.
inline constexpr const char* kSkipStoredBox = "选择框_跳过已下载";
// Album tracks fetched at once, a whole number from 1 to 8; saved with the settings.
inline constexpr const char* kParallelTracksBox = "编辑框_同时下载";
inline constexpr const char* kFolderLabel = "标签1";
inline constexpr const char* kTimer = "时钟1";
// The update display (lower right of the main window).
inline constexpr const char* kVersionLine = "标签_版本";
inline constexpr const char* kUpdateStatus = "标签_更新状态";
inline constexpr const char* kOpenNewVersion = "按钮_打开新版本";
} // namespace names

} // namespace sonavo
