/*
 * Keeps a progress line on standard error up to date from a background thread, while log text
 * passes through a buffer that erases the line first. One mutex and the shown flag, shared by both
 * paths, keep an erase, a log write and a redraw from interleaving. The thread starts only when
 * standard error is a terminal. The progress counts and the log are held by reference, so both
 * must outlive the object.
 */
#include "cli/terminal_progress.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "jobs/progress_text.h"
#include "text/encoding.h"
#include "text/rate_meter.h"

namespace sonavo::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedraw = 250ms;
constexpr std::string_view kClearLine = "\r\033[K";

void WriteError(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        // An error or a zero count drops the rest, so a dead terminal cannot keep the loop
        // spinning.
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

struct TerminalProgress::Impl {
    // Passes what is written on to the log, clearing the progress line first.
    class ClearingBuffer : public std::streambuf {
      public:
        ClearingBuffer(Impl& owner, std::streambuf* target) : owner_(owner), target_(target) {}

      protected:
        std::streamsize xsputn(const char* data, std::streamsize count) override {
            std::lock_guard lock(owner_.mutex);
            owner_.ClearLocked();
            return target_->sputn(data, count);
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
            const char ch = traits_type::to_char_type(c);
            // The buffer has no put area, so a single character arrives here and takes the same
            // locked path as longer text.
            return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
        }
        int sync() override { return target_->pubsync(); }

      private:
        Impl& owner_;
        std::streambuf* target_;
    };

    Impl(const jobs::JobProgress& progress, std::ostream& log)
        : progress(progress), log(log), buffer(*this, log.rdbuf()), clearingLog(&buffer) {}

    void ClearLocked() {
        if (!shown) return;
        WriteError(kClearLine);
        shown = false;
    }

    void Draw() {
        const double rate = rateMeter.Add(std::chrono::steady_clock::now(),
                                          progress.bytesReceived.load(std::memory_order_relaxed));
        std::string line = text::ToUtf8(jobs::ProgressLine(progress, rate));
        if (const int inFlight = progress.inFlight.load(std::memory_order_relaxed); inFlight > 0)
            line += "  下载中 " + std::to_string(inFlight);
        // Locked only once the text is built, so that log lines wait for the terminal write alone.
        std::lock_guard lock(mutex);
        WriteError(std::string(kClearLine) + line);
        shown = true;
    }

    void Run(std::stop_token stop) {
        std::mutex sleepMutex;
        std::condition_variable_any woken;
        for (;;) {
            std::unique_lock sleep(sleepMutex);
            // The predicate is constantly false, so the wait ends by time-out or by a stop, which
            // cuts it short; the second test tells the two apart.
            if (woken.wait_for(sleep, stop, kRedraw, [] { return false; }) || stop.stop_requested()) return;
            sleep.unlock();
            if (progress.running.load(std::memory_order_relaxed)) Draw();
        }
    }

    const jobs::JobProgress& progress;
    std::ostream& log;
    std::mutex mutex; // one writer at a time on the terminal
    bool shown = false;
    // Only the drawing thread touches it, so it needs no lock.
    text::RateMeter rateMeter{jobs::kProgressRateWindow};
    ClearingBuffer buffer;
    std::ostream clearingLog;
    std::jthread drawer; // last: stops before what it uses goes
};

TerminalProgress::TerminalProgress(const jobs::JobProgress& progress, std::ostream& log)
    : impl_(std::make_unique<Impl>(progress, log)) {
    if (::isatty(STDERR_FILENO) == 1)
        impl_->drawer = std::jthread([this](std::stop_token stop) { impl_->Run(stop); });
}

TerminalProgress::~TerminalProgress() {
    // Assigning an empty thread requests the stop and joins; otherwise a last Draw could put the
    // line back after the clear below.
    impl_->drawer = {};
    std::lock_guard lock(impl_->mutex);
    impl_->ClearLocked();
}

std::ostream& TerminalProgress::LogStream() {
    return impl_->drawer.joinable() ? impl_->clearingLog : impl_->log;
}

} // namespace sonavo::cli
