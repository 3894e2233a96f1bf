#include "app/main_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <system_error>

#include "jobs/download_jobs.h"
#include "jobs/job_progress.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/mp3_window.h"
#include "toolkit/settings_file.h"
#include "toolkit/window_jobs.h"
#include "toolkit/worker_thread.h"
#include "version.h"

namespace sonavo::app {

using text::FromUtf8;
using namespace text::literals;

namespace {

// Splits "高级选择夹2#1" into the tab control's name and the tab index.
bool SplitTabContainer(const std::string& container, std::string& owner, int& index) {
    const auto hash = container.rfind('#');
    if (hash == std::string::npos) return false;
    owner = container.substr(0, hash);
    index = std::atoi(container.c_str() + hash + 1);
    return true;
}

// Under the tab control, right of the download folder label, below the start button.
constexpr QRect kProgressBarRect(480, 340, 352, 18);
constexpr QRect kProgressLineRect(480, 362, 352, 22);
constexpr int kProgressPeriodMs = 250;
// Closing waits this long for a stopped job (it ends within a second).
constexpr std::chrono::seconds kStopWait{5};

// The keyboard's stops in reading order: the tab control's block (its row of tabs, the group
// box from top to bottom, the start button), the buttons right of it, then the lower area from
// left to right. Hidden controls (the other tab's, the open-new-version button until an update
// is stored) are passed over.
constexpr const char* kKeyboardOrder[] = {
    "高级选择夹2",
    names::kAlbumRadio,
    names::kAlbumBox,
    names::kFirstPageBox,
    names::kLastPageBox,
    names::kTrackRadio,
    names::kTrackBox,
    "按钮3",
    names::kStartButton,
    "按钮1",
    "按钮2",
    names::kLogBox,
    names::kMp3Box,
    names::kKeepM4aBox,
    names::kSkipStoredBox,
    names::kParallelTracksBox,
    "超级链接框1",
    names::kOpenNewVersion,
};

// Each radio button heads a section of the group box (album pages, one track) and is a Tab stop
// of its own. Qt would keep only the last focused button of a group in the Tab order.
class SectionRadioButton : public QRadioButton {
  public:
    using QRadioButton::QRadioButton;

  protected:
    void focusInEvent(QFocusEvent* event) override {
        QRadioButton::focusInEvent(event);
        for (QRadioButton* radio : parentWidget()->findChildren<QRadioButton*>(Qt::FindDirectChildrenOnly))
            radio->setFocusPolicy(Qt::StrongFocus);
    }
};

// Return or the keypad's Enter, without Shift, Ctrl or Alt.
bool IsReturnKey(const QKeyEvent& key) {
    const bool plain = (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    return plain && (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter);
}

int PerMille(double fraction) {
    return static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000);
}

QFont DesignFont() {
    // The window was laid out for 12-pixel CJK text whose Latin letters and spaces are
    // exactly half as wide as a Chinese character: the page-number line makes room for its
    // two boxes with runs of spaces, which only line up with those widths.
    QFont font(QStringLiteral("Noto Sans Mono CJK SC"));
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(12);
    return font;
}

} // namespace

MainWindow::MainWindow(QtToolkit& tk, const WindowSpec& design) : tk_(tk), spec_(design) {
    setObjectName(QtFromGbk(spec_.name));
    setWindowTitle(QtFromGbk(spec_.caption));
    setFont(DesignFont());
    // The design size is the client area; the frame is fixed like the original dialog's.
    setFixedSize(spec_.width, spec_.height);
    move(spec_.left, spec_.top);
    tk_.RegisterWindow(spec_.name, this);

    // Containers may follow their children in design order: create every object first,
    // then give each its parent and position.
    for (const ControlSpec& c : spec_.controls)
        CreateControl(c);
    for (const ControlSpec& c : spec_.controls)
        Place(c);
    for (const ControlSpec& c : spec_.controls)
        tk_.RegisterControl(spec_.name, c.name, ControlTypeName(c.kind), objects_[c.name]);
    ConnectHandlers();
    CreateProgressDisplay();
    SetUpKeyboard();
}

// What the job's thread shares with the window. progress.running goes false once the job's
// routine has returned, after its last toolkit call.
struct MainWindow::JobRun {
    jobs::JobProgress progress;
    jobs::JobOutcome outcome; // written before progress.running goes false
};

MainWindow::~MainWindow() {
    closing_ = true;
    StopJobAndWait(kStopWait);
}

void MainWindow::CreateControl(const ControlSpec& c) {
    const QString text = QtFromGbk(c.text);
    QObject* object = nullptr;
    switch (c.kind) {
    case ControlKind::Label: {
        auto* label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        // Tall labels hold several lines and read from the top.
        label->setAlignment(Qt::AlignLeft | (c.height > 40 ? Qt::AlignTop : Qt::AlignVCenter));
        label->setText(text);
        // A label without a handler lets the mouse through to what lies under it, as the
        // page-number line does for the two page boxes in its gaps; ConnectHandlers makes
        // the labels with a handler clickable again.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (!c.visible) label->setProperty(kShowOnWriteProperty, true);
        object = label;
        break;
    }
    case ControlKind::Button: {
        auto* button = new QPushButton(this);
        button->setText(QString(text).replace(QLatin1Char('&'), QLatin1String("&&")));
        button->setAutoDefault(false);
        object = button;
        break;
    }
    case ControlKind::EditBox: {
        auto* edit = new QLineEdit(this);
        edit->setText(text);
        object = edit;
        break;
    }
    case ControlKind::LogBox: {
        auto* log = new QPlainTextEdit(this);
        log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        log->setPlainText(text);
        // Only the jobs write here. The user reads, selects and copies (also with the keyboard),
        // and Tab moves on instead of landing in the text.
        log->setReadOnly(true);
        log->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        log->setTabChangesFocus(true);
        object = log;
        break;
    }
    case ControlKind::CheckBox: {
        auto* box = new QCheckBox(text, this);
        box->setChecked(c.checked);
        object = box;
        break;
    }
    case ControlKind::RadioButton: {
        auto* radio = new SectionRadioButton(text, this);
        radio->setChecked(c.checked);
        object = radio;
        break;
    }
    case ControlKind::GroupBox: {
        auto* group = new QGroupBox(text, this);
        containers_[c.name] = group;
        object = group;
        break;
    }
    case ControlKind::TabControl: {
        auto* tabs = new QTabWidget(this);
        const QStringList captions = text.split(QLatin1Char('|'));
        for (int i = 0; i < captions.size(); ++i) {
            auto* page = new QWidget(tabs);
            page->setObjectName(QtFromGbk(c.name) + QLatin1Char('#') + QString::number(i));
            tabs->addTab(page, captions[i]);
            containers_[c.name + "#" + std::to_string(i)] = page;
        }
        tabs->setCurrentIndex(0);
        object = tabs;
        break;
    }
    case ControlKind::Hyperlink: {
        auto* link = new QLabel(this);
        link->setProperty(kLinkTargetProperty, QtFromGbk(c.target));
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // A keyboard stop as well, opened with Return (eventFilter).
        link->setFocusPolicy(Qt::StrongFocus);
        link->setOpenExternalLinks(false);
        link->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        RenderHyperlink(link, text);
        object = link;
        break;
    }
    case ControlKind::Timer: {
        auto* timer = new QTimer(this);
        if (c.timerPeriod > 0) timer->start(c.timerPeriod);
        object = timer;
        break;
    }
    case ControlKind::UnzipComponent:
        break; // non-visual: listed by name only
    }
    if (object) {
        object->setObjectName(QtFromGbk(c.name));
        object->setProperty(kMarkerProperty, QString());
        if (auto* widget = qobject_cast<QWidget*>(object); widget && !c.visible) widget->hide();
    }
    objects_[c.name] = object;
}

void MainWindow::Place(const ControlSpec& c) {
    if (placed_[c.name]) return;
    placed_[c.name] = true;
    auto* widget = qobject_cast<QWidget*>(objects_[c.name]);
    if (!widget) return;

    QWidget* parent = this;
    bool onTab = false;
    if (!c.container.empty()) {
        std::string owner = c.container;
        int tab = 0;
        onTab = SplitTabContainer(c.container, owner, tab);
        // The container is placed first, so that a tab page's position is known.
        for (const ControlSpec& other : spec_.controls) {
            if (other.name == owner) Place(other);
        }
        if (auto it = containers_.find(c.container); it != containers_.end()) {
            parent = it->second;
        } else {
            onTab = false;
        }
    }
    widget->setParent(parent);
    widget->setGeometry(c.left, c.top, c.width, c.height);
    if (onTab) {
        // Design coordinates on a tab count from the tab control's corner, above its tab
        // row; the page starts below the tab row, and only once the tab control is laid out
        // (it defers that until it is shown) is it known where. Kept and placed again
        // whenever the page area moves.
        auto* tabs = qobject_cast<QTabWidget*>(objects_[c.container.substr(0, c.container.rfind('#'))]);
        tabPlacements_.push_back(TabPlacement{widget, tabs, QRect(c.left, c.top, c.width, c.height)});
        PlaceOnTabs();
    }

    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
        if (auto* stack = tabs->findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            stack->installEventFilter(this);
            pageAreas_.push_back(stack);
        }
    }
}

void MainWindow::PlaceOnTabs() {
    for (const TabPlacement& p : tabPlacements_) {
        if (!p.widget || !p.tabs || !p.widget->parentWidget()) continue;
        const QPoint pageOrigin = p.widget->parentWidget()->mapTo(p.tabs.data(), QPoint(0, 0));
        p.widget->setGeometry(p.design.translated(-pageOrigin));
    }
}

// Where the design puts the control in the window: containers add their corner (a control on a
// tab counts from the tab control's corner).
QRect MainWindow::DesignRectInWindow(const ControlSpec& c) const {
    QRect rect(c.left, c.top, c.width, c.height);
    if (c.container.empty()) return rect;
    const std::string owner = c.container.substr(0, c.container.rfind('#'));
    for (const ControlSpec& other : spec_.controls) {
        if (other.name == owner) return rect.translated(DesignRectInWindow(other).topLeft());
    }
    return rect;
}

void MainWindow::SetUpKeyboard() {
    // A control the design places (partly) outside the window, such as 按钮9, cannot be seen:
    // the keyboard never lands on it, so Space cannot press it unseen.
    const QRect window(0, 0, spec_.width, spec_.height);
    for (const ControlSpec& c : spec_.controls) {
        auto* widget = qobject_cast<QWidget*>(objects_[c.name]);
        if (widget && !window.contains(DesignRectInWindow(c))) widget->setFocusPolicy(Qt::NoFocus);
        // Return presses a focused button (eventFilter).
        if (auto* button = qobject_cast<QPushButton*>(widget)) button->installEventFilter(this);
    }

    QWidget* previous = nullptr;
    for (const char* name : kKeyboardOrder) {
        auto* widget = qobject_cast<QWidget*>(Control(name));
        // The tab control's stop is its row of tabs, from which the arrow keys switch tabs.
        if (auto* tabs = qobject_cast<QTabWidget*>(widget)) widget = tabs->tabBar();
        if (!widget) continue;
        if (previous) setTabOrder(previous, widget);
        previous = widget;
    }
    // Where a user starts: the address of the album to fetch.
    if (auto* album = qobject_cast<QWidget*>(Control(names::kAlbumBox)))
        album->setFocus(Qt::OtherFocusReason);
}

QObject* MainWindow::Control(const char* utf8Name) const {
    const auto it = objects_.find(FromUtf8(utf8Name));
    return it == objects_.end() ? nullptr : it->second;
}

void MainWindow::ConnectHandlers() {
    auto button = [this](const char* name) { return qobject_cast<QAbstractButton*>(Control(name)); };
    if (auto* b = button(names::kStartButton))
        connect(b, &QAbstractButton::clicked, this, &MainWindow::OnStartClicked);
    if (auto* b = button("按钮3")) connect(b, &QAbstractButton::clicked, this, &MainWindow::OnPasteClicked);
    if (auto* b = button(names::kMp3Box))
        connect(b, &QAbstractButton::clicked, this, &MainWindow::OnMp3Clicked);
    if (auto* b = button("按钮2")) connect(b, &QAbstractButton::clicked, this, &MainWindow::OnSaveClicked);
    if (auto* b = button("按钮1")) connect(b, &QAbstractButton::clicked, this, &MainWindow::OnCloseClicked);
    if (auto* b = button("按钮9")) {
        connect(b, &QAbstractButton::clicked, this, &MainWindow::OnCloseWithoutSavingClicked);
    }
    if (auto* b = button(names::kOpenNewVersion)) {
        connect(b, &QAbstractButton::clicked, this, &MainWindow::OnOpenNewVersionClicked);
    }
    if (auto* timer = qobject_cast<QTimer*>(Control(names::kTimer))) {
        connect(timer, &QTimer::timeout, this, &MainWindow::OnTimerTick);
    }
    if (auto* link = qobject_cast<QLabel*>(Control("超级链接框1"))) {
        link->installEventFilter(this);
        connect(link, &QLabel::linkActivated, this,
                [this](const QString& target) { tk_.ShellOpen(GbkFromQt(target)); });
    }
    for (const char* name : {names::kFolderLabel, "标签12", "标签9"}) {
        if (auto* label = qobject_cast<QWidget*>(Control(name))) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents, false);
            label->setCursor(Qt::PointingHandCursor);
            label->installEventFilter(this);
        }
    }
}

// What a click on the link opens.
void MainWindow::OpenLink(const QObject* link) {
    tk_.ShellOpen(GbkFromQt(link->property(kLinkTargetProperty).toString()));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Return presses the focused button, as Space does.
    if (event->type() == QEvent::KeyPress) {
        auto* button = qobject_cast<QPushButton*>(watched);
        const auto* key = static_cast<QKeyEvent*>(event);
        if (button && IsReturnKey(*key)) {
            if (!key->isAutoRepeat() && button->isEnabled()) button->click();
            return true;
        }
        if (watched == Control("超级链接框1") && IsReturnKey(*key)) {
            if (!key->isAutoRepeat()) OpenLink(watched);
            return true;
        }
    }
    if (std::find(pageAreas_.begin(), pageAreas_.end(), watched) != pageAreas_.end()) {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize || event->type() == QEvent::Show)
            PlaceOnTabs();
        return QWidget::eventFilter(watched, event);
    }
    const std::string name = GbkFromQt(watched->objectName());
    const std::string host = os::PlatformHost();
    if (event->type() == QEvent::MouseButtonPress && name == FromUtf8(names::kFolderLabel)) {
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
            tk_.ShellOpen(os::RunDirectory() + "/");
    } else if (event->type() == QEvent::MouseButtonDblClick) {
        if (name == "标签12"_gbk) tk_.ShellOpen("https://" + host + "/qinggan/16218431/");
        if (name == "标签9"_gbk) tk_.ShellOpen("https://" + host + "/qinggan/16218431/392140083");
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::OnCreated() {
    tk_.WriteText(ControlRef{spec_.name, {}}, FromUtf8(kSoftwareName) + " v" + kCurrentVersion);
    LoadSettings(tk_);
    tk_.WriteText(MainControl(names::kFolderLabel), "下载的音频保存位置："_gbk + os::RunDirectory());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The wait below serves events, and a second close among them must not start over.
    if (closing_) {
        event->ignore();
        return;
    }
    closing_ = true;
    // A running job ends first, so the settings keep its log as it ended.
    StopJobAndWait(kStopWait);
    SaveSettings(tk_);
    event->accept();
    tk_.EndProgram(0);
}

void MainWindow::CreateProgressDisplay() {
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QString::fromUtf8(kProgressBarName));
    progressBar_->setRange(0, 1000);
    progressBar_->setValue(0);
    progressBar_->setGeometry(kProgressBarRect);
    progressLine_ = new QLabel(this);
    progressLine_->setObjectName(QString::fromUtf8(kProgressLineName));
    progressLine_->setTextFormat(Qt::PlainText);
    progressLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    progressLine_->setGeometry(kProgressLineRect);
    progressLine_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Shown from the first job on; until then the area stays as empty as it was.
    progressBar_->hide();
    progressLine_->hide();
    progressTimer_ = new QTimer(this);
    progressTimer_->setInterval(kProgressPeriodMs);
    connect(progressTimer_, &QTimer::timeout, this, &MainWindow::OnProgressTick);
}

bool MainWindow::JobRunning() const {
    return job_ && job_->progress.running.load();
}

void MainWindow::OnStartClicked() {
    if (closing_) return;
    if (JobRunning()) {
        // One job at a time: a press while it runs offers to stop it.
        const int answer = tk_.MessageBox("是否停止下载？"_gbk, kOkCancel, std::nullopt, spec_.name);
        // The job may have ended while the box was open.
        if (answer == 0 && JobRunning()) jobThread_.request_stop();
        return;
    }
    CollectEndedJob();
    StartJob(tk_.ReadChecked(MainControl(names::kAlbumRadio)));
}

void MainWindow::StartJob(bool album) {
    auto run = std::make_shared<JobRun>();
    run->progress.running = true;
    Toolkit& tk = tk_;
    try {
        jobThread_ = std::jthread([run, &tk, album](std::stop_token stop) {
            run->outcome = album ? jobs::AlbumDownloadJob(tk, stop, &run->progress)
                                 : jobs::SingleTrackDownloadJob(tk, stop, &run->progress);
            run->progress.running = false;
        });
    } catch (const std::system_error&) {
        return; // no thread could be made: nothing runs
    }
    job_ = std::move(run);
    rate_ = text::RateMeter(jobs::kProgressRateWindow);
    progressBar_->setValue(0);
    progressBar_->show();
    progressLine_->show();
    OnProgressTick();
    progressTimer_->start();
}

// Reads the job's counters; the job never waits for this.
void MainWindow::OnProgressTick() {
    if (!job_) {
        progressTimer_->stop();
        return;
    }
    if (!job_->progress.running) {
        CollectEndedJob();
        return;
    }
    const jobs::JobProgress& progress = job_->progress;
    // Ended, and perhaps showing its last box: how it ended is known already.
    if (progress.ended.load(std::memory_order_acquire)) {
        ShowOutcome(progress.Outcome());
        return;
    }
    // The share done may dip for a moment as a track hands its bytes over to the count of
    // tracks done; the bar never goes back.
    progressBar_->setValue(std::max(progressBar_->value(), PerMille(progress.Fraction())));
    progressLine_->setText(QtFromGbk(
        jobs::ProgressLine(progress, rate_.Add(std::chrono::steady_clock::now(), progress.bytesReceived))));
}

// Joins the thread of a job whose routine has returned and shows how it ended: the counts of
// its tracks, the bar full (after a stop, where it stood). A job that refused its input
// downloaded nothing and leaves no display.
void MainWindow::CollectEndedJob() {
    if (!job_ || job_->progress.running) return;
    if (jobThread_.joinable()) jobThread_.join(); // the routine has returned: at once
    progressTimer_->stop();
    const std::shared_ptr<JobRun> run = std::move(job_);
    if (run->outcome.refused) {
        progressBar_->hide();
        progressLine_->hide();
        return;
    }
    ShowOutcome(run->outcome);
}

// The bar full (after a stop, where it stood) and the counts of the job's tracks.
void MainWindow::ShowOutcome(const jobs::JobOutcome& outcome) {
    if (!outcome.stopped) progressBar_->setValue(1000);
    progressLine_->setText(QtFromGbk(jobs::OutcomeLine(outcome)));
}

// Asks the running job to stop and waits until it has ended, at most `bound`. The window's
// thread keeps serving events meanwhile: the job's last toolkit calls (its log line, the
// caption) are carried out there, and it waits for them.
void MainWindow::StopJobAndWait(std::chrono::milliseconds bound) {
    // A tick during the wait may collect the job: hold on to it here.
    const std::shared_ptr<JobRun> run = job_;
    if (!run) return;
    jobThread_.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (run->progress.running && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (run->progress.running) {
        // Still inside the toolkit (a box nobody answers): it keeps its JobRun; the process
        // is about to end, or the window is going away, and nothing else waits for it.
        if (jobThread_.joinable()) jobThread_.detach();
        return;
    }
    CollectEndedJob();
}

void MainWindow::OnPasteClicked() {
    tk_.WriteText(MainControl(names::kTrackBox), tk_.ClipboardText());
    // The user has just put a track address there: 开始下载 should fetch that track.
    tk_.WriteChecked(MainControl(names::kTrackRadio), true);
    tk_.WriteChecked(MainControl(names::kAlbumRadio), false);
}

void MainWindow::OnMp3Clicked(bool checked) {
    if (!checked) return;
    tk_.WriteText(MainControl(names::kMp3Box), "正在下载安装组件，请稍后"_gbk);
    Toolkit& tk = tk_;
    StartWorkerThread([&tk] { (void)jobs::InstallEncoderInWindow(tk); });
}

void MainWindow::OnTimerTick() {
    // One tick only: a restored ticked box gets its encoder about a second after start.
    tk_.WriteTimerPeriod(MainControl(names::kTimer), 0);
    if (tk_.ReadChecked(MainControl(names::kMp3Box))) {
        Toolkit& tk = tk_;
        StartWorkerThread([&tk] { (void)jobs::InstallEncoderInWindow(tk); });
    }
}

void MainWindow::OnSaveClicked() {
    const SaveOutcome outcome = SaveSettings(tk_);
    // A failed save is said so, with its reason, instead of claiming success.
    std::string message = "保存配置成功"_gbk;
    if (!outcome.ok) {
        message = "保存配置失败"_gbk;
        if (!outcome.error.empty()) message += "："_gbk + outcome.error;
    }
    tk_.MessageBox(message, kOk, std::nullopt, spec_.name);
}

void MainWindow::OnCloseClicked() {
    // Like closing the window: a running job ends before the settings are saved.
    if (closing_) return;
    closing_ = true;
    StopJobAndWait(kStopWait);
    SaveSettings(tk_);
    tk_.EndProgram(0);
}

void MainWindow::OnCloseWithoutSavingClicked() {
    tk_.EndProgram(0);
}

void MainWindow::OnOpenNewVersionClicked() {
    update_.StartNewVersion();
}

void MainWindow::StartUpdateCheck() {
    StartWorkerThread([this] { update_.Check(); });
}

std::unique_ptr<MainWindow> CreateMainWindow(QtToolkit& tk) {
    auto window = std::make_unique<MainWindow>(tk, MainWindowSpec(os::PlatformHost()));
    window->OnCreated();
    return window;
}

} // namespace sonavo::app
