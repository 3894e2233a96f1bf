#include "app/qt_toolkit.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDesktopServices>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "text/encoding.h"

namespace sonavo::app {

QString QtFromGbk(const std::string& gbk) {
    const std::string utf8 = text::ToUtf8(gbk);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string GbkFromQt(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return text::FromUtf8(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

namespace {

// The program's texts break lines with CR LF; Qt's text widgets break them with LF.
QString ToDisplayLines(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString FromDisplayLines(QString text) {
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return text;
}

// A lone '&' in a button caption would become a keyboard mnemonic.
QString ToButtonCaption(QString text) {
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}
QString FromButtonCaption(QString text) {
    return text.replace(QLatin1String("&&"), QLatin1String("&"));
}

int ParseInt(const std::string& value) {
    int result = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
    (void)ptr;
    return ec == std::errc() ? result : 0;
}

bool IsWebAddress(const QString& text) {
    return text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

} // namespace

void RenderHyperlink(QLabel* label, const QString& caption) {
    label->setProperty(kLinkCaptionProperty, caption);
    const QString target = label->property(kLinkTargetProperty).toString();
    label->setTextFormat(Qt::RichText);
    label->setText(QLatin1String("<a href=\"") + target.toHtmlEscaped() + QLatin1String("\">") +
                   caption.toHtmlEscaped() + QLatin1String("</a>"));
}

QtToolkit::QtToolkit() : context_(std::make_unique<QObject>()) {}

QtToolkit::~QtToolkit() = default;

void QtToolkit::RegisterWindow(const std::string& window, QWidget* widget) {
    windows_.push_back(Entry{window, window, {}, widget, true});
}

void QtToolkit::RegisterControl(const std::string& window, const std::string& name,
                                const std::string& typeName, QObject* object) {
    controls_.push_back(Entry{window, name, typeName, object, object != nullptr});
}

QWidget* QtToolkit::WindowWidget(const std::string& window) const {
    for (const Entry& e : windows_) {
        if (e.window == window && e.object) return qobject_cast<QWidget*>(e.object.data());
    }
    return nullptr;
}

QObject* QtToolkit::ControlObject(const std::string& window, const std::string& name) const {
    for (const Entry& e : controls_) {
        if (e.window == window && e.name == name && e.object) return e.object.data();
    }
    return nullptr;
}

QObject* QtToolkit::Lookup(const ControlRef& control) const {
    // The window itself answers to an empty control name or to its own name.
    if (control.name.empty() || control.name == control.window) {
        if (QWidget* w = WindowWidget(control.window)) return w;
    }
    return ControlObject(control.window, control.name);
}

void QtToolkit::SetExitRoutine(std::function<void()> routine) {
    exitRoutine_ = std::move(routine);
}

void QtToolkit::RunOnGuiThread(const std::function<void()>& routine) {
    if (QThread::currentThread() == context_->thread()) {
        routine();
        return;
    }
    QMetaObject::invokeMethod(
        context_.get(), [&routine] { routine(); }, Qt::BlockingQueuedConnection);
}

std::string QtToolkit::Read(const ControlRef& control, Prop prop) {
    std::string result;
    RunOnGuiThread([&] {
        QObject* object = Lookup(control);
        if (!object) return;
        auto* widget = qobject_cast<QWidget*>(object);
        switch (prop) {
        case Prop::Text: {
            QString text;
            if (widget && widget->isWindow()) {
                text = widget->windowTitle();
            } else if (auto* line = qobject_cast<QLineEdit*>(object)) {
                text = line->text();
            } else if (auto* edit = qobject_cast<QPlainTextEdit*>(object)) {
                text = FromDisplayLines(edit->toPlainText());
            } else if (auto* label = qobject_cast<QLabel*>(object)) {
                const QVariant caption = label->property(kLinkCaptionProperty);
                text = caption.isValid() ? caption.toString() : FromDisplayLines(label->text());
            } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
                text = FromButtonCaption(button->text());
            } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
                text = group->title();
            } else if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
                QStringList captions;
                for (int i = 0; i < tabs->count(); ++i)
                    captions << tabs->tabText(i);
                text = captions.join(QLatin1Char('|'));
            }
            result = GbkFromQt(text);
            break;
        }
        case Prop::Checked:
            if (auto* button = qobject_cast<QAbstractButton*>(object))
                result = button->isChecked() ? "1" : "0";
            else
                result = "0";
            break;
        case Prop::TimerPeriod:
            if (auto* timer = qobject_cast<QTimer*>(object)) {
                result = std::to_string(timer->isActive() ? timer->interval() : 0);
            } else {
                result = "0";
            }
            break;
        case Prop::Visible:
            if (widget)
                result = widget->isHidden() ? "0" : "1";
            else
                result = "0";
            break;
        case Prop::Marker:
            result = GbkFromQt(object->property(kMarkerProperty).toString());
            break;
        }
    });
    return result;
}

void QtToolkit::Write(const ControlRef& control, Prop prop, const std::string& value) {
    RunOnGuiThread([&] {
        QObject* object = Lookup(control);
        if (!object) return;
        auto* widget = qobject_cast<QWidget*>(object);
        switch (prop) {
        case Prop::Text: {
            const QString text = QtFromGbk(value);
            if (widget && widget->isWindow()) {
                widget->setWindowTitle(text);
            } else if (auto* line = qobject_cast<QLineEdit*>(object)) {
                line->setText(text);
            } else if (auto* edit = qobject_cast<QPlainTextEdit*>(object)) {
                edit->setPlainText(ToDisplayLines(text));
            } else if (auto* label = qobject_cast<QLabel*>(object)) {
                if (label->property(kLinkTargetProperty).isValid())
                    RenderHyperlink(label, text);
                else
                    label->setText(ToDisplayLines(text));
                if (label->property(kShowOnWriteProperty).toBool()) label->show();
            } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
                button->setText(ToButtonCaption(text));
            } else if (auto* group = qobject_cast<QGroupBox*>(object)) {
                group->setTitle(text);
            } else if (auto* tabs = qobject_cast<QTabWidget*>(object)) {
                const QStringList captions = text.split(QLatin1Char('|'));
                for (int i = 0; i < tabs->count() && i < captions.size(); ++i)
                    tabs->setTabText(i, captions[i]);
            }
            break;
        }
        case Prop::Checked:
            // setChecked does not emit clicked: a write from program logic runs no handler.
            if (auto* button = qobject_cast<QAbstractButton*>(object)) button->setChecked(value == "1");
            break;
        case Prop::TimerPeriod:
            if (auto* timer = qobject_cast<QTimer*>(object)) {
                const int period = ParseInt(value);
                if (period > 0)
                    timer->start(period);
                else
                    timer->stop();
            }
            break;
        case Prop::Visible:
            if (widget) widget->setVisible(value == "1");
            break;
        case Prop::Marker:
            object->setProperty(kMarkerProperty, QtFromGbk(value));
            break;
        }
    });
}

std::vector<std::string> QtToolkit::FindControls(const std::string& window, const std::string& typeName) {
    std::vector<std::string> names;
    RunOnGuiThread([&] {
        for (const Entry& e : controls_) {
            const bool live = !e.hasObject || !e.object.isNull();
            if (e.window == window && e.typeName == typeName && live) names.push_back(e.name);
        }
    });
    return names;
}

void QtToolkit::AppendText(const ControlRef& editBox, const std::string& text) {
    RunOnGuiThread([&] {
        QObject* object = Lookup(editBox);
        const QString added = QtFromGbk(text);
        if (auto* edit = qobject_cast<QPlainTextEdit*>(object)) {
            // A user who has scrolled up to read earlier lines keeps that view, and the caret
            // or selection placed there; a view at the end follows the new lines.
            QScrollBar* bar = edit->verticalScrollBar();
            const bool followEnd = bar->value() >= bar->maximum();
            const int kept = bar->value();
            // Inserted through a cursor of its own, which neither moves the caret nor scrolls.
            QTextCursor end(edit->document());
            end.movePosition(QTextCursor::End);
            end.insertText(ToDisplayLines(added));
            if (followEnd) {
                edit->moveCursor(QTextCursor::End);
                edit->ensureCursorVisible();
                // ensureCursorVisible may stop one line short of the bottom (it measures the
                // viewport without the document margin); a log shows its newest line last.
                bar->setValue(bar->maximum());
            } else {
                bar->setValue(kept);
            }
        } else if (auto* line = qobject_cast<QLineEdit*>(object)) {
            line->setText(line->text() + added);
            line->end(false);
        }
    });
}

namespace {

// A message box as the program shows it: plain text, OK or OK/Cancel in Chinese, task-modal.
// Returns the box; *cancel receives the Cancel button or null.
QMessageBox* MakeMessageBox(QWidget* owner, const std::string& text, const std::string& detail, int buttons,
                            const std::optional<std::string>& title, QPushButton** cancel) {
    auto* box = new QMessageBox(owner);
    box->setWindowTitle(title ? QtFromGbk(*title) : QStringLiteral("信息："));
    box->setTextFormat(Qt::PlainText);
    box->setText(ToDisplayLines(QtFromGbk(text)));
    if (!detail.empty()) {
        box->setInformativeText(ToDisplayLines(QtFromGbk(detail)));
        // A line of figures reads badly broken in two: the box grows to hold it.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setWordWrap(false);
    }
    QPushButton* ok = box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    *cancel = nullptr;
    if (buttons == kOkCancel) *cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(*cancel ? *cancel : ok);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

} // namespace

int QtToolkit::MessageBox(const std::string& text, int buttons, const std::optional<std::string>& title,
                          const std::optional<std::string>& ownerWindow, const std::string& detail) {
    if (QThread::currentThread() == context_->thread()) {
        QPushButton* cancel = nullptr;
        // Guarded: the owner may be torn down while the box is open, taking the box with it.
        QPointer<QMessageBox> box = MakeMessageBox(ownerWindow ? WindowWidget(*ownerWindow) : nullptr, text,
                                                   detail, buttons, title, &cancel);
        box->exec();
        const int answer = (box && cancel && box->clickedButton() == cancel) ? 1 : 0;
        delete box.data();
        return answer;
    }

    // From a worker the box is only shown on the GUI thread, without a nested event loop there,
    // and the worker waits for the answer. A nested loop per box would make a box opened
    // earlier wait for every box opened after it, so one worker could hold up another.
    struct Answer {
        std::promise<int> promise;
        bool given = false; // touched on the GUI thread only
        void Give(int value) {
            if (given) return;
            given = true;
            promise.set_value(value);
        }
    };
    auto answer = std::make_shared<Answer>();
    std::future<int> result = answer->promise.get_future();
    QMetaObject::invokeMethod(
        context_.get(),
        [this, answer, text, detail, buttons, title, ownerWindow] {
            QPushButton* cancel = nullptr;
            QMessageBox* box = MakeMessageBox(ownerWindow ? WindowWidget(*ownerWindow) : nullptr, text,
                                              detail, buttons, title, &cancel);
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(box, &QDialog::finished, box, [box, cancel, answer] {
                answer->Give((cancel && box->clickedButton() == cancel) ? 1 : 0);
            });
            // A box torn down with its owner counts as OK, so the worker never waits forever.
            QObject::connect(box, &QObject::destroyed, context_.get(), [answer] { answer->Give(0); });
            box->show();
        },
        Qt::QueuedConnection);
    return result.get();
}

std::string QtToolkit::ClipboardText() {
    std::string result;
    RunOnGuiThread([&] { result = GbkFromQt(QGuiApplication::clipboard()->text()); });
    return result;
}

void QtToolkit::ShellOpen(const std::string& pathOrAddress) {
    RunOnGuiThread([&] {
        const QString target = QtFromGbk(pathOrAddress);
        if (target.isEmpty()) return;
        // Only web addresses go to the browser; everything else is a local file or folder.
        const QUrl url = IsWebAddress(target) ? QUrl(target, QUrl::StrictMode) : QUrl::fromLocalFile(target);
        if (url.isValid()) QDesktopServices::openUrl(url);
    });
}

void QtToolkit::ProcessEvents() {
    if (QThread::currentThread() == context_->thread()) QCoreApplication::processEvents();
}

void QtToolkit::EndProgram(int exitCode) {
    std::call_once(exitOnce_, [this] {
        if (exitRoutine_) exitRoutine_();
    });
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Worker threads may still be inside the toolkit or the downloader: no static
    // destructors, no Qt tear-down, so nothing can run into freed objects.
    std::_Exit(exitCode);
}

} // namespace sonavo::app
