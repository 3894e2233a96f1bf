// The update display on its own: what the download's events show in the update controls.
#include <gtest/gtest.h>

#include "toolkit/update_display.h"
#include "update_fixture.h"

namespace sonavo::test {
namespace {

using update::UpdateEvent;

UpdateEvent Progress(std::int64_t total, std::int64_t done) {
    return {UpdateEvent::Kind::Progress, total, done, {}, std::nullopt};
}

// A stored file ends with "更新结束" and, two seconds later, the button, twice (after the final
// figures once more); a failure says so at once, never "更新结束" first, and shows no button.
TEST(UpdateDisplayTest, EventsShowAsTheStatusTextsAndTheButton) {
    const std::string third = "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%";
    const std::string whole = "已下载：2.9296875kb/2.9296875kb\r\n进度：100%";
    const std::string button = RecordingToolkit::kButtonShown;
    const struct {
        const char* what;
        std::vector<UpdateEvent> events;
        std::vector<std::string> shown;
    } cases[] = {
        {"stored",
         {Progress(3000, 1000),
          Progress(3000, 3000),
          {UpdateEvent::Kind::Stored, 3000, 3000, "/run/sonavo-2.0", std::nullopt}},
         {third, whole, "更新结束", button, whole, "更新结束", button}},
        {"failed after some figures",
         {Progress(3000, 1000),
          {UpdateEvent::Kind::Failed, 0, 0, {}, MakeFailure(FailureKind::CutShort, "cut")}},
         {third, kFailureText}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingToolkit tk;
        {
            UpdateDisplay display(tk);
            for (const UpdateEvent& event : c.events)
                display.Show(event);
        }
        const std::vector<RecordingToolkit::Shown> timeline = tk.Timeline();
        std::vector<std::string> shown;
        for (const auto& entry : timeline)
            shown.push_back(entry.what);
        EXPECT_EQ(shown, c.shown);
        if (shown != c.shown || shown.back() != button) continue;
        EXPECT_GE(timeline[3].at - timeline[2].at, 2s) << "the button two seconds after 更新结束";
        EXPECT_GE(timeline[6].at - timeline[5].at, 2s);
        EXPECT_EQ(tk.ButtonMarker(), "升级");
    }
}

} // namespace
} // namespace sonavo::test
