// pelmo-station as its main() runs it (Cpelmo2App: options, settings, the folder's lock, the
// window, the termination signals), with dialogs answered in code: the login as a guest, every
// box printed on stderr. Once the login has ended it presses "一键烧录"; it prints "flashing" on
// stdout when the burn starts flashing, and when the window closes, every line of its log list.
// The window test sends it a termination signal during the burn; an offscreen window takes no
// input from outside, so the press comes from here.
#include <iostream>

#include <QApplication>
#include <QListWidget>
#include <QMetaObject>

#include "app/pelmo_2.h"
#include "app/pelmo_2_dlg.h"
#include "station/station_ui.h"

namespace {

using pelmo::app::Durivo2Var;
using pelmo::app::Handler;

class PressingDialogs : public pelmo::app::Dialogs {
 public:
  void ShowBox(QWidget*, const pelmo::app::BoxRequest& box) override {
    std::cerr << "box: " << box.text.toStdString() << std::endl;
  }
  bool AskYesNo(QWidget*, const pelmo::app::BoxRequest& box) override {
    std::cerr << "question: " << box.text.toStdString() << " (no)" << std::endl;
    return false;
  }
  std::optional<pelmo::app::Credentials> AskLogin(QWidget* owner) override {
    // The window asks for the login before it shows: hook its signals now.
    if (auto* window = qobject_cast<Durivo2Var*>(owner)) Watch(*window);
    return std::nullopt;
  }
  QString AskOpenFile(QWidget*, const pelmo::app::OpenFileRequest&) override { return {}; }
  QString AskSaveFile(QWidget*, const pelmo::app::SaveFileRequest&) override { return {}; }
  void ShowRecords(QDialog&) override {}
  void ShowAbout(QWidget*) override {}

 private:
  void Watch(Durivo2Var& window) {
    QObject::connect(&window, &Durivo2Var::handlerFinished, &window, [&window](int handler) {
      if (handler == static_cast<int>(Handler::Login)) {
        QMetaObject::invokeMethod(&window, &Durivo2Var::OnBurn, Qt::QueuedConnection);
      }
    });
    QObject::connect(&window, &Durivo2Var::progressShown, &window, [this](int step) {
      if (m_flashing || step != static_cast<int>(pelmo::station::BurnStep::Flashing)) return;
      m_flashing = true;
      std::cout << "flashing" << std::endl;
    });
    QObject::connect(&window, &QDialog::finished, &window, [&window] {
      const auto* list = window.findChild<QListWidget*>("list1001");
      for (int i = 0; list && i < list->count(); ++i) std::cout << "log: " << list->item(i)->text().toStdString() << '\n';
      std::cout << std::flush;
    });
  }

  bool m_flashing = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  PressingDialogs dialogs;
  pelmo::app::Cpelmo2App app(dialogs, QStringLiteral("pelmo-station"));
  return app.InitInstance(QApplication::arguments());
}
