/*
 * Plays the part of a window without drawing one: control properties live in memory and are read
 * and written as text. Text appended to an edit box also goes to the log stream, and message boxes
 * are recorded, printed and answered by a function that can be set. One mutex guards this state,
 * and the public methods take it themselves. The answer function and the exit routine run with the
 * mutex released, so they may call back into the toolkit. Text is kept as GBK and converted to
 * UTF-8 when printed.
 */
#include "toolkit/console_toolkit.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <unordered_map>

#include "text/encoding.h"

namespace sonavo {

namespace {

// `design` starts as a copy of the specification and then holds the live values that Write
// changes. The type name is worked out once, so that FindControls can compare it directly.
struct ControlState {
    ControlSpec design;
    std::string typeName;
    std::string marker;
};

// Reads leading digits with an optional minus: "12ab" gives 12. Empty text, a leading space or
// '+', and a number too large for int give 0.
int ParseInt(const std::string& value) {
    int result = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
    (void)ptr;
    return ec == std::errc() ? result : 0;
}

} // namespace

struct ConsoleToolkit::Impl {
    // Not recursive: code that may call a public method must not run while it is held. The helpers
    // below do not lock and expect the caller to hold it.
    mutable std::mutex mutex;
    std::string windowName;
    std::string caption;
    std::vector<ControlState> controls; // design order
    // Indexes into `controls`. They stay right because `controls` is filled in the constructor and
    // not reordered or shortened later.
    std::unordered_map<std::string, std::size_t> byName;

    // The streams are not owned and must live as long as they are set here. Null switches the
    // output off.
    std::ostream* log = &std::cout;
    std::ostream* messageOut = &std::cerr;
    std::function<int(const MessageRecord&)> answer;
    std::vector<MessageRecord> messages;
    std::string clipboard;
    std::vector<std::string> shellOpened;
    std::function<void()> exitRoutine;
    std::once_flag exitOnce;

    // The window itself is addressed by an empty control name or by its own name.
    bool IsWindow(const ControlRef& ref) const {
        return ref.window == windowName && (ref.name.empty() || ref.name == windowName);
    }

    // Null for another window or an unknown name. The pointer leads into `controls` and should be
    // used only under the lock.
    ControlState* Find(const ControlRef& ref) {
        if (ref.window != windowName) return nullptr;
        auto it = byName.find(ref.name);
        return it == byName.end() ? nullptr : &controls[it->second];
    }
};

ConsoleToolkit::ConsoleToolkit(const WindowSpec& window) : impl_(std::make_unique<Impl>()) {
    impl_->windowName = window.name;
    impl_->caption = window.caption;
    impl_->controls.reserve(window.controls.size());
    for (const ControlSpec& design : window.controls) {
        // Runs before push_back, so the current size is the index the new control will get. Of two
        // controls with the same name, emplace keeps the first.
        impl_->byName.emplace(design.name, impl_->controls.size());
        impl_->controls.push_back(ControlState{design, ControlTypeName(design.kind), {}});
    }
}

ConsoleToolkit::~ConsoleToolkit() = default;

std::string ConsoleToolkit::Read(const ControlRef& control, Prop prop) {
    std::lock_guard lock(impl_->mutex);
    // Tested before the controls, so a control named like the window cannot be reached. The window
    // knows only its caption and counts as visible; other properties read as empty.
    if (impl_->IsWindow(control)) {
        if (prop == Prop::Text) return impl_->caption;
        if (prop == Prop::Visible) return "1";
        return {};
    }
    const ControlState* c = impl_->Find(control);
    if (!c) return {};
    switch (prop) {
    case Prop::Text:
        return c->design.text;
    case Prop::Checked:
        return c->design.checked ? "1" : "0";
    case Prop::TimerPeriod:
        return std::to_string(c->design.timerPeriod);
    case Prop::Visible:
        return c->design.visible ? "1" : "0";
    case Prop::Marker:
        return c->marker;
    }
    return {};
}

void ConsoleToolkit::Write(const ControlRef& control, Prop prop, const std::string& value) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->IsWindow(control)) {
        if (prop == Prop::Text) impl_->caption = value;
        return;
    }
    ControlState* c = impl_->Find(control);
    if (!c) return;
    switch (prop) {
    case Prop::Text:
        c->design.text = value;
        break;
    case Prop::Checked:
        // Only "1" checks the control; any other text clears it. Clearing a radio button selects
        // no other, so a group may have none selected.
        c->design.checked = value == "1";
        // Radio buttons of one container form a group: one selected at a time.
        if (c->design.checked && c->design.kind == ControlKind::RadioButton) {
            for (ControlState& other : impl_->controls) {
                if (&other != c && other.design.kind == ControlKind::RadioButton &&
                    other.design.container == c->design.container) {
                    other.design.checked = false;
                }
            }
        }
        break;
    case Prop::TimerPeriod:
        c->design.timerPeriod = ParseInt(value);
        break;
    case Prop::Visible:
        c->design.visible = value == "1";
        break;
    case Prop::Marker:
        c->marker = value;
        break;
    }
}

std::vector<std::string> ConsoleToolkit::FindControls(const std::string& window,
                                                      const std::string& typeName) {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> names;
    if (window != impl_->windowName) return names;
    // Names come in design order, and the type name must match exactly.
    for (const ControlState& c : impl_->controls) {
        if (c.typeName == typeName) names.push_back(c.design.name);
    }
    return names;
}

void ConsoleToolkit::AppendText(const ControlRef& editBox, const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    ControlState* c = impl_->Find(editBox);
    // Text for an unknown control is not logged either.
    if (!c) return;
    c->design.text += text;
    // Printed under the lock so that lines of concurrent jobs never interleave.
    if (impl_->log) {
        *impl_->log << text::ToUtf8(text);
        impl_->log->flush();
    }
}

int ConsoleToolkit::MessageBox(const std::string& text, int buttons, const std::optional<std::string>& title,
                               const std::optional<std::string>& ownerWindow, const std::string& detail) {
    MessageRecord record{text, title.value_or(text::FromUtf8("信息：")), ownerWindow.value_or(std::string()),
                         detail, buttons};
    std::function<int(const MessageRecord&)> answer;
    {
        std::lock_guard lock(impl_->mutex);
        // Stores a copy, because `record` is still passed to the answer function after the lock is
        // released, when another thread may already be adding to the vector.
        impl_->messages.push_back(record);
        if (impl_->messageOut) {
            *impl_->messageOut << text::ToUtf8(text) << '\n';
            impl_->messageOut->flush();
        }
        // The function is copied too, so SetMessageBoxAnswer may replace it while this call is
        // still using the old one. Without a function the answer is 0.
        answer = impl_->answer;
    }
    // Answered outside the lock: the rule may take its time or use the toolkit itself.
    return answer ? answer(record) : 0;
}

std::string ConsoleToolkit::ClipboardText() {
    std::lock_guard lock(impl_->mutex);
    return impl_->clipboard;
}

void ConsoleToolkit::ShellOpen(const std::string& pathOrAddress) {
    std::lock_guard lock(impl_->mutex);
    // The request is only recorded for ShellOpened; nothing is opened.
    impl_->shellOpened.push_back(pathOrAddress);
}

void ConsoleToolkit::EndProgram(int exitCode) {
    std::function<void()> routine;
    {
        std::lock_guard lock(impl_->mutex);
        // Copied out so that the routine runs without the mutex and can still log or read
        // controls.
        routine = impl_->exitRoutine;
    }
    // If several threads end the program, one runs the routine and the others wait here until it
    // has returned. The routine must not call EndProgram itself, as it would then wait for its own
    // end.
    std::call_once(impl_->exitOnce, [&routine] {
        if (routine) routine();
    });
    {
        // Flushed after the routine, so that its output is included, and under the lock, because
        // other threads may still be writing or changing the streams.
        std::lock_guard lock(impl_->mutex);
        if (impl_->log) impl_->log->flush();
        if (impl_->messageOut) impl_->messageOut->flush();
    }
    std::cout.flush();
    std::cerr.flush();
    // _Exit runs no destructors and no atexit handlers, so other threads do not meet destroyed
    // objects. It also need not flush open streams, hence the explicit flushes before it.
    std::_Exit(exitCode);
}

void ConsoleToolkit::SetLogStream(std::ostream* out) {
    std::lock_guard lock(impl_->mutex);
    // With null the edit boxes still collect their text; only the printing stops.
    impl_->log = out;
}

void ConsoleToolkit::SetMessageStream(std::ostream* err) {
    std::lock_guard lock(impl_->mutex);
    impl_->messageOut = err;
}

void ConsoleToolkit::SetMessageBoxAnswer(std::function<int(const MessageRecord&)> answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(answer);
}

std::vector<ConsoleToolkit::MessageRecord> ConsoleToolkit::Messages() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, which the caller can read while other threads add messages.
    return impl_->messages;
}

void ConsoleToolkit::SetClipboard(const std::string& gbk) {
    std::lock_guard lock(impl_->mutex);
    impl_->clipboard = gbk;
}

std::vector<std::string> ConsoleToolkit::ShellOpened() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shellOpened;
}

void ConsoleToolkit::SetExitRoutine(std::function<void()> routine) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier routine; an empty function means none. Once EndProgram has copied the
    // routine, a change has no effect on that call.
    impl_->exitRoutine = std::move(routine);
}

} // namespace sonavo
