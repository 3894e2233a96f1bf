/*
 * Builds the main window's control table and gives each control kind its searchable type name.
 * Literals are written in UTF-8 and converted to GBK as each spec is filled, so the finished
 * window holds GBK text. MainWindowSpec makes each entry with Control and passes some through
 * small wrappers that change one field. The order of the entries matters, because control searches
 * and the settings file follow it.
 */
#include "toolkit/main_window_layout.h"

#include "text/encoding.h"
#include "toolkit/toolkit.h"

namespace sonavo {

using text::FromUtf8;

// EditBox and LogBox share one type name, so a search for edit boxes also lists the log box and
// its text is saved with the settings. settings_file.cpp spells the edit box and check box names
// again, as search term and section name, so they must change together.
std::string ControlTypeName(ControlKind kind) {
    switch (kind) {
    case ControlKind::EditBox:
    case ControlKind::LogBox:
        return FromUtf8("编辑框");
    case ControlKind::CheckBox:
        return FromUtf8("选择框");
    case ControlKind::RadioButton:
        return FromUtf8("单选框");
    case ControlKind::Label:
        return FromUtf8("标签");
    case ControlKind::Button:
        return FromUtf8("按钮");
    case ControlKind::GroupBox:
        return FromUtf8("分组框");
    case ControlKind::TabControl:
        return FromUtf8("选择夹");
    case ControlKind::Hyperlink:
        return FromUtf8("超级链接框");
    case ControlKind::Timer:
        return FromUtf8("时钟");
    case ControlKind::UnzipComponent:
        return FromUtf8("ZIP压缩");
    }
    // Reached only by a value without a case; a kind added to the enum but not to the switch would
    // get an empty name.
    return {};
}

namespace {

// The text arguments must be UTF-8, since they are converted here; text that is already GBK would
// be converted twice.
ControlSpec Control(const char* name, ControlKind kind, const char* container, int left, int top, int width,
                    int height, const std::string& utf8Text) {
    // The member defaults stay in force: visible, not checked, timer period 0. The wrappers below
    // change them.
    ControlSpec c{};
    c.name = FromUtf8(name);
    c.kind = kind;
    c.container = FromUtf8(container);
    c.left = left;
    c.top = top;
    c.width = width;
    c.height = height;
    c.text = FromUtf8(utf8Text);
    return c;
}

ControlSpec Checked(ControlSpec c) {
    c.checked = true;
    return c;
}

ControlSpec Hidden(ControlSpec c) {
    c.visible = false;
    return c;
}

ControlSpec WithPeriod(ControlSpec c, int ms) {
    c.timerPeriod = ms;
    return c;
}

ControlSpec WithTarget(ControlSpec c, const std::string& utf8Target) {
    c.target = FromUtf8(utf8Target);
    return c;
}

} // namespace

// platformHost is a bare UTF-8 host name: the scheme goes in front and paths with a leading slash
// follow, so it must bring neither a scheme nor a trailing slash.
WindowSpec MainWindowSpec(const std::string& platformHost) {
    const std::string site = "https://" + platformHost;
    const std::string exampleAlbum = site + "/qinggan/16218431/";
    const std::string exampleTrack = site + "/qinggan/16218431/392140083";
    const std::string presetTrack = site + "/keji/8125936/452081022";
    // The runs of 14 and 11 spaces leave gaps for the two page boxes, which lie within this
    // label's area: the label spans x 16 to 424, the boxes 69 to 117 and 222 to 264. Moving a box
    // means adjusting the spaces.
    const std::string pageLine = "下载第" + std::string(14, ' ') + "页" + std::string(8, '-') + "第" +
                                 std::string(11, ' ') + "页(单页下载两空请填相同)";
    // The part before "#" must equal the tab control's name; 0 is the tab with the first caption.
    const char* tab1 = "高级选择夹2#0";
    const char* tab2 = "高级选择夹2#1";
    // Controls naming this container are listed before the group box itself, so code creating the
    // window cannot expect a container to precede its contents.
    const char* group4 = "分组框4";
    using K = ControlKind;

    WindowSpec window;
    window.name = FromUtf8(kMainWindow);
    window.caption = FromUtf8("Sonavo下载助手");
    window.left = 50;
    window.top = 50;
    window.width = 986;
    window.height = 633;
    // Design order: Find controls lists controls in this order and the settings file follows it.
    window.controls = {
        Control("标签3", K::Label, "分组框1", 96, 72, 288, 96, "开发中"),
        Control("按钮6", K::Button, tab1, 744, 280, 72, 28, "开始下载"),
        Control("编辑框_Sonavo单个", K::EditBox, group4, 8, 176, 496, 32, presetTrack),
        Control("标签9", K::Label, group4, 8, 208, 488, 24, "比如" + exampleTrack + " 双击浏览"),
        Control("按钮3", K::Button, group4, 520, 176, 48, 32, "粘贴"),
        Control("分组框1", K::GroupBox, tab2, 0, 40, 688, 240,
                "尊重版权，本软件屏蔽所有收费内容，您只能下载免费公开内容"),
        WithTarget(Control("超级链接框1", K::Hyperlink, "", 448, 560, 136, 32, "Sonavo官网"), site + "/"),
        Control("编辑框15", K::LogBox, "", 16, 392, 400, 200, ""),
        Control("ZIP压缩1", K::UnzipComponent, "", 432, 520, 80, 24, ""),
        Checked(Control("选择框_保留m4a", K::CheckBox, "", 440, 432, 200, 24, "保留m4a音频")),
        Control("选择框_mp3", K::CheckBox, "", 432, 392, 264, 24, "音频输出为mp3格式（需安装组件）"),
        Control("标签1", K::Label, "", 8, 352, 464, 32, "下载的音频保存位置："),
        WithPeriod(Control("时钟1", K::Timer, "", 632, 368, 40, 24, ""), 1000),
        Control("按钮2", K::Button, "", 848, 96, 88, 48, "保存配置"),
        Control("按钮1", K::Button, "", 856, 32, 80, 40, "关闭"),
        // The tab captions, one per tab, joined by '|'.
        Control("高级选择夹2", K::TabControl, "", 8, 8, 832, 320, "Sonavo下载|关键词搜索"),
        Control("编辑框_Sonavo专辑", K::EditBox, group4, 76, 42, 424, 30, ""),
        Control("标签11", K::Label, group4, 8, 40, 64, 32, "专辑总地址"),
        Control("标签12", K::Label, group4, 8, 80, 488, 24,
                "比如" + exampleAlbum + "，不可填个别分页，双击预览"),
        Control("编辑框_开始页面", K::EditBox, group4, 69, 115, 48, 24, "1"),
        Control("编辑框_结束页面", K::EditBox, group4, 222, 116, 42, 24, "1"),
        Control("标签13", K::Label, group4, 16, 112, 408, 32, pageLine),
        Control("单选框_Sonavo单个", K::RadioButton, group4, 8, 152, 96, 24, "下载单个地址"),
        Checked(Control("单选框_Sonavo专辑", K::RadioButton, group4, 9, 19, 160, 18, "下载页面所有音频")),
        Control("分组框4", K::GroupBox, tab1, 8, 38, 624, 240,
                "尊重版权和法律法规，本软件屏蔽所有收费内容，您只能下载公开免费内容"),
        Control("按钮9", K::Button, "", 1168, 8, 56, 32, "关闭"),
        // The update display in the free lower-right area: labels and a button, never saved.
        Control(names::kVersionLine, K::Label, "", 704, 440, 256, 24, ""),
        Hidden(Control(names::kUpdateStatus, K::Label, "", 704, 468, 256, 96, "")),
        Hidden(Control(names::kOpenNewVersion, K::Button, "", 704, 568, 160, 28, "")),
        // In the column of the download options, below 选择框_保留m4a; saved with the settings.
        Checked(Control(names::kSkipStoredBox, K::CheckBox, "", 440, 472, 200, 24, "跳过已下载的音频")),
        // The next row of that column: how many album tracks are fetched at once, the box
        // after its label (which only names it). "3" is the jobs' default.
        Control("标签_同时下载", K::Label, "", 440, 512, 88, 24, "同时下载音频数"),
        Control(names::kParallelTracksBox, K::EditBox, "", 532, 512, 40, 24, "3"),
    };
    return window;
}

} // namespace sonavo
