// A toolkit standing for a window thread that stays busy: every progress figure ("已下载：…")
// written through it waits until the test lets it through. Recorder is the toolkit it records
// with.
#pragma once

#include <atomic>
#include <latch>
#include <string>

#include "text/encoding.h"
#include "toolkit/toolkit.h"

namespace sonavo::test {

template <class Recorder> class BusyWindow : public Recorder {
  public:
    void Write(const ControlRef& control, Prop prop, const std::string& value) override {
        if (prop == Prop::Text && text::ToUtf8(value).rfind("已下载：", 0) == 0) {
            blocked_ = true;
            free_.wait();
        }
        Recorder::Write(control, prop, value);
    }
    // A progress figure is waiting.
    bool Blocked() const { return blocked_; }
    void Free() { free_.count_down(); }

  private:
    std::atomic<bool> blocked_{false};
    std::latch free_{1};
};

} // namespace sonavo::test
