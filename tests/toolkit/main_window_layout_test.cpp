/*
 * Checks the main window's design as plain data, without building a window. MainWindowSpec gives a
 * list of controls for a host name, and the tests look them up by UTF-8 name through Find,
 * although the design holds GBK. Positions are relative to a control's container, so PlaceInWindow
 * and Inside follow the chain of containers up to the window before rectangles are compared. The
 * tests cover addresses, names, order and overlaps, as well as the type names on which saving the
 * settings depends.
 */
#include "toolkit/main_window_layout.h"

#include <gtest/gtest.h>

#include <set>

#include "text/encoding.h"
#include "toolkit/toolkit.h"

using namespace sonavo;
using namespace sonavo::text::literals;

namespace {

// The result points into w.controls, so it is valid as long as w lives and its list is unchanged.
// With no such name it is nullptr.
const ControlSpec* Find(const WindowSpec& w, const char* utf8Name) {
    for (const auto& c : w.controls)
        if (c.name == text::FromUtf8(utf8Name)) return &c;
    return nullptr;
}

// A control's rectangle in window coordinates and the tab it is shown on ("" for none).
struct Placement {
    int left, top, right, bottom; // right and bottom exclusive
    std::string tab;
};

// Adds up the offsets of the containers from the inside out: a control at left 10 in a box at left
// 100 lies at 110. Each container has to name a control of the same window, and the chain must end
// at one with no container.
Placement PlaceInWindow(const WindowSpec& w, const ControlSpec& c) {
    Placement p{c.left, c.top, c.left + c.width, c.top + c.height, {}};
    if (c.container.empty()) return p;
    // A container is written as the owner's name, with '#' and the tab after it when the owner has
    // tabs. Without '#', find gives npos and substr takes the whole name.
    const std::string owner = c.container.substr(0, c.container.find('#'));
    const Placement outer = PlaceInWindow(w, *Find(w, text::ToUtf8(owner).c_str()));
    p.left += outer.left;
    p.right += outer.left;
    p.top += outer.top;
    p.bottom += outer.top;
    // A control placed directly on a tab takes that tab, while one in a group box takes the tab
    // its box is on.
    p.tab = c.container.find('#') != std::string::npos ? c.container : outer.tab;
    return p;
}

// Climbs from container to container, so a control deep inside is found as well. A control is not
// inside itself, since the first name compared is that of its container.
bool Inside(const WindowSpec& w, const ControlSpec& c, const std::string& container) {
    for (const ControlSpec* at = &c; !at->container.empty();) {
        const std::string owner = at->container.substr(0, at->container.find('#'));
        if (owner == container) return true;
        at = Find(w, text::ToUtf8(owner).c_str());
    }
    return false;
}

} // namespace

TEST(MainWindowLayout, AddressesNameThePlatformHost) {
    // The host carries a port here, which must appear unchanged in the addresses.
    const WindowSpec w = MainWindowSpec("127.0.0.1:8443");
    struct Case {
        const char* control;
        std::string text;
    };
    const Case cases[] = {
        {"编辑框_Sonavo单个", "https://127.0.0.1:8443/keji/8125936/452081022"},
        {"标签9", "比如https://127.0.0.1:8443/qinggan/16218431/392140083 双击浏览"_gbk},
        {"标签12", "比如https://127.0.0.1:8443/qinggan/16218431/，不可填个别分页，双击预览"_gbk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        const ControlSpec* design = Find(w, c.control);
        ASSERT_NE(design, nullptr);
        EXPECT_EQ(design->text, c.text);
    }
    ASSERT_NE(Find(w, "超级链接框1"), nullptr);
    EXPECT_EQ(Find(w, "超级链接框1")->target, "https://127.0.0.1:8443/");
}

TEST(MainWindowLayout, PageLineLeavesGapsForThePageBoxes) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    const ControlSpec* line = Find(w, "标签13");
    ASSERT_NE(line, nullptr);
    // The number of blanks counts: the two page boxes lie over this label, and a shorter gap would
    // put its words under them.
    EXPECT_EQ(line->text, "下载第              页--------第           页(单页下载两空请填相同)"_gbk);
}

TEST(MainWindowLayout, NamesAreUniqueAndContainersExist) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    EXPECT_EQ(w.name, MainWindowName());
    EXPECT_EQ(w.width, 986);
    EXPECT_EQ(w.height, 633);
    std::set<std::string> names;
    for (const auto& c : w.controls) {
        // insert reports false in second when the name is already there. Lookup by name takes the
        // first match, so a second control of that name could not be reached.
        EXPECT_TRUE(names.insert(c.name).second) << text::ToUtf8(c.name);
    }
    // A second pass, after all names are collected, lets a control come before its container in
    // the list.
    for (const auto& c : w.controls) {
        if (c.container.empty()) continue;
        const std::string owner = c.container.substr(0, c.container.find('#'));
        EXPECT_TRUE(names.count(owner)) << text::ToUtf8(c.name) << " in " << text::ToUtf8(c.container);
    }
    // Every name the program logic uses is on the window.
    for (const char* name :
         {names::kStartButton, names::kLogBox, names::kAlbumBox, names::kFirstPageBox, names::kLastPageBox,
          names::kTrackBox, names::kAlbumRadio, names::kTrackRadio, names::kMp3Box, names::kKeepM4aBox,
          names::kSkipStoredBox, names::kParallelTracksBox, names::kFolderLabel, names::kTimer,
          names::kVersionLine, names::kUpdateStatus, names::kOpenNewVersion}) {
        EXPECT_NE(Find(w, name), nullptr) << name;
    }
}

TEST(MainWindowLayout, UpdateDisplayIsNeverSavedWithTheSettings) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    for (const char* name : {names::kVersionLine, names::kUpdateStatus, names::kOpenNewVersion}) {
        const ControlSpec* c = Find(w, name);
        ASSERT_NE(c, nullptr);
        // Whether a control is saved hangs on its type name, so these three must be neither edit
        // boxes nor check boxes.
        EXPECT_NE(ControlTypeName(c->kind), "编辑框"_gbk);
        EXPECT_NE(ControlTypeName(c->kind), "选择框"_gbk);
        // Inside the window, clear of the log box and the check boxes.
        EXPECT_LE(c->left + c->width, w.width);
        EXPECT_LE(c->top + c->height, w.height);
        EXPECT_GE(c->left, 700);
    }
}

// No control hides another, on the window or on the same tab; the page-number line alone
// holds its two boxes in the gaps of its text.
TEST(MainWindowLayout, ControlsDoNotOverlap) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    // The loops below visit a pair once, in list order, so the exception is tried both ways round.
    const auto designedOverlap = [](const ControlSpec& a, const ControlSpec& b) {
        const auto pageLine = [](const ControlSpec& line, const ControlSpec& box) {
            return line.name == "标签13"_gbk &&
                   (box.name == "编辑框_开始页面"_gbk || box.name == "编辑框_结束页面"_gbk);
        };
        return pageLine(a, b) || pageLine(b, a);
    };
    // A timer and the unzip component show nothing on the window, so their rectangles cannot hide
    // anything.
    const auto drawn = [](const ControlSpec& c) {
        return c.kind != ControlKind::Timer && c.kind != ControlKind::UnzipComponent;
    };
    for (std::size_t i = 0; i < w.controls.size(); ++i) {
        for (std::size_t j = i + 1; j < w.controls.size(); ++j) {
            const ControlSpec& a = w.controls[i];
            const ControlSpec& b = w.controls[j];
            // A control inside another covers part of it by design, at whatever depth, so such
            // pairs are left out in both directions.
            if (!drawn(a) || !drawn(b) || Inside(w, a, b.name) || Inside(w, b, a.name) ||
                designedOverlap(a, b))
                continue;
            const Placement pa = PlaceInWindow(w, a);
            const Placement pb = PlaceInWindow(w, b);
            // Two different tabs are not shown together, so their controls may share a place. A
            // control on no tab is still compared with those on tabs.
            if (!pa.tab.empty() && !pb.tab.empty() && pa.tab != pb.tab) continue;
            // Right and bottom are exclusive, so touching edges are no overlap: with 0 to 100
            // beside 100 to 200, the test 100 < 100 fails.
            const bool overlap =
                pa.left < pb.right && pb.left < pa.right && pa.top < pb.bottom && pb.top < pa.bottom;
            EXPECT_FALSE(overlap) << text::ToUtf8(a.name) << " and " << text::ToUtf8(b.name);
        }
    }
}

TEST(MainWindowLayout, SkipStoredBoxIsSavedAndStartsTicked) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    const ControlSpec* box = Find(w, names::kSkipStoredBox);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(ControlTypeName(box->kind), "选择框"_gbk);
    EXPECT_TRUE(box->checked);
    EXPECT_EQ(box->text, "跳过已下载的音频"_gbk);
}

// Saved with the other edit boxes; appended after every earlier control, so the keys and the
// order of the settings file stay as they were.
TEST(MainWindowLayout, ParallelTracksBoxIsSavedAndComesLast) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    // The last two entries are read below, so a shorter list has to end the test here.
    ASSERT_GE(w.controls.size(), 2u);
    const ControlSpec& box = w.controls.back();
    EXPECT_EQ(box.name, text::FromUtf8(names::kParallelTracksBox));
    EXPECT_EQ(ControlTypeName(box.kind), "编辑框"_gbk);
    EXPECT_EQ(box.text, "3");
    // Its label stands just before it, on its row and left of it.
    const ControlSpec& label = w.controls[w.controls.size() - 2];
    EXPECT_EQ(label.kind, ControlKind::Label);
    EXPECT_EQ(label.top, box.top);
    // Adding 1 turns "less than" into "at most": a label ending at 100 may touch a box starting at
    // 100, but one ending at 101 fails.
    EXPECT_LT(label.left + label.width, box.left + 1);
}

// Two kinds share a name: the log box counts as 编辑框 like the plain edit box, so a search by type
// name finds both.
TEST(MainWindowLayout, TypeNames) {
    struct Case {
        ControlKind kind;
        std::string name;
    };
    const Case cases[] = {
        {ControlKind::EditBox, "编辑框"_gbk},
        {ControlKind::LogBox, "编辑框"_gbk},
        {ControlKind::CheckBox, "选择框"_gbk},
        {ControlKind::RadioButton, "单选框"_gbk},
        {ControlKind::Label, "标签"_gbk},
        {ControlKind::Button, "按钮"_gbk},
        {ControlKind::GroupBox, "分组框"_gbk},
        {ControlKind::TabControl, "选择夹"_gbk},
        {ControlKind::Hyperlink, "超级链接框"_gbk},
        {ControlKind::Timer, "时钟"_gbk},
        {ControlKind::UnzipComponent, "ZIP压缩"_gbk},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlTypeName(c.kind), c.name);
}
