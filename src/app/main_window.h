// The main window, built from the main window's control table, and its event handlers.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/qt_toolkit.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::app {

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow(QtToolkit& tk, const WindowSpec& design);
    ~MainWindow() override;

    // The created handler: caption, restored settings, download folder label.
    void OnCreated();

  protected:
    // Closing the window ends the program; the settings are saved first.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void CreateControl(const ControlSpec& design);
    void Place(const ControlSpec& design);
    void PlaceOnTabs();
    void ConnectHandlers();
    QObject* Control(const char* utf8Name) const;

    void OnStartClicked();
    void OnPasteClicked();
    void OnMp3Clicked(bool checked);
    void OnTimerTick();
    void OnSaveClicked();
    void OnCloseClicked();
    void OnCloseWithoutSavingClicked();
    void OnOpenNewVersionClicked();

    QtToolkit& tk_;
    WindowSpec spec_;
    std::map<std::string, QObject*> objects_;    // by control name (GBK)
    std::map<std::string, QWidget*> containers_; // group boxes and tab pages ("name#index")
    struct TabPlacement {
        QPointer<QWidget> widget;
        QPointer<QWidget> tabs;
        QRect design; // relative to the tab control's corner
    };
    std::vector<TabPlacement> tabPlacements_;
    std::vector<QObject*> pageAreas_; // the tab controls' page stacks, watched for moves
    std::map<std::string, bool> placed_;
};

// Load window: builds the main window and runs its created handler; the caller shows it.
std::unique_ptr<MainWindow> CreateMainWindow(QtToolkit& tk);

} // namespace sonavo::app
