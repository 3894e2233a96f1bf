#include "app/main_window.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

#include "jobs/download_jobs.h"
#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/settings_file.h"
#include "toolkit/worker_thread.h"
#include "update/update_check.h"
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
}

MainWindow::~MainWindow() = default;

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
        auto* radio = new QRadioButton(text, this);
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
        connect(link, &QLabel::linkActivated, this,
                [this](const QString& target) { tk_.ShellOpen(GbkFromQt(target)); });
    }
    for (const char* name : {names::kFolderLabel, "标签12", "标签9"}) {
        if (QObject* label = Control(name)) label->installEventFilter(this);
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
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
    SaveSettings(tk_);
    event->accept();
    tk_.EndProgram(0);
}

void MainWindow::OnStartClicked() {
    Toolkit& tk = tk_;
    if (tk.ReadChecked(MainControl(names::kAlbumRadio))) {
        StartWorkerThread([&tk] { jobs::AlbumDownloadJob(tk); });
    } else {
        StartWorkerThread([&tk] { jobs::SingleTrackDownloadJob(tk); });
    }
}

void MainWindow::OnPasteClicked() {
    tk_.WriteText(MainControl(names::kTrackBox), tk_.ClipboardText());
}

void MainWindow::OnMp3Clicked(bool checked) {
    if (!checked) return;
    tk_.WriteText(MainControl(names::kMp3Box), "正在下载安装组件，请稍后"_gbk);
    Toolkit& tk = tk_;
    StartWorkerThread([&tk] { mp3::InstallEncoder(tk); });
}

void MainWindow::OnTimerTick() {
    // One tick only: a restored ticked box gets its encoder about a second after start.
    tk_.WriteTimerPeriod(MainControl(names::kTimer), 0);
    if (tk_.ReadChecked(MainControl(names::kMp3Box))) {
        Toolkit& tk = tk_;
        StartWorkerThread([&tk] { mp3::InstallEncoder(tk); });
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
    SaveSettings(tk_);
    tk_.EndProgram(0);
}

void MainWindow::OnCloseWithoutSavingClicked() {
    tk_.EndProgram(0);
}

void MainWindow::OnOpenNewVersionClicked() {
    update::StartNewVersion(tk_);
}

std::unique_ptr<MainWindow> CreateMainWindow(QtToolkit& tk) {
    auto window = std::make_unique<MainWindow>(tk, MainWindowSpec(os::PlatformHost()));
    window->OnCreated();
    return window;
}

} // namespace sonavo::app
