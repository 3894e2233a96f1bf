#include "toolkit/main_window_layout.h"

#include <gtest/gtest.h>

#include <set>

#include "text/encoding.h"
#include "toolkit/toolkit.h"

using namespace sonavo;
using namespace sonavo::text::literals;

namespace {

const ControlSpec* Find(const WindowSpec& w, const char* utf8Name) {
    for (const auto& c : w.controls)
        if (c.name == text::FromUtf8(utf8Name)) return &c;
    return nullptr;
}

} // namespace

TEST(MainWindowLayout, AddressesNameThePlatformHost) {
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
    EXPECT_EQ(line->text, "下载第              页--------第           页(单页下载两空请填相同)"_gbk);
}

TEST(MainWindowLayout, NamesAreUniqueAndContainersExist) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    EXPECT_EQ(w.name, MainWindowName());
    EXPECT_EQ(w.width, 986);
    EXPECT_EQ(w.height, 633);
    std::set<std::string> names;
    for (const auto& c : w.controls) {
        EXPECT_TRUE(names.insert(c.name).second) << text::ToUtf8(c.name);
    }
    for (const auto& c : w.controls) {
        if (c.container.empty()) continue;
        const std::string owner = c.container.substr(0, c.container.find('#'));
        EXPECT_TRUE(names.count(owner)) << text::ToUtf8(c.name) << " in " << text::ToUtf8(c.container);
    }
    // Every name the program logic uses is on the window.
    for (const char* name : {names::kStartButton, names::kLogBox, names::kAlbumBox, names::kFirstPageBox,
                             names::kLastPageBox, names::kTrackBox, names::kAlbumRadio, names::kTrackRadio,
                             names::kMp3Box, names::kKeepM4aBox, names::kFolderLabel, names::kTimer,
                             names::kVersionLine, names::kUpdateStatus, names::kOpenNewVersion}) {
        EXPECT_NE(Find(w, name), nullptr) << name;
    }
}

TEST(MainWindowLayout, UpdateDisplayIsNeverSavedWithTheSettings) {
    const WindowSpec w = MainWindowSpec("www.sonavo.com");
    for (const char* name : {names::kVersionLine, names::kUpdateStatus, names::kOpenNewVersion}) {
        const ControlSpec* c = Find(w, name);
        ASSERT_NE(c, nullptr);
        EXPECT_NE(ControlTypeName(c->kind), "编辑框"_gbk);
        EXPECT_NE(ControlTypeName(c->kind), "选择框"_gbk);
        // Inside the window, clear of the log box and the check boxes.
        EXPECT_LE(c->left + c->width, w.width);
        EXPECT_LE(c->top + c->height, w.height);
        EXPECT_GE(c->left, 700);
    }
}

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
