// Every GUI test runs on the offscreen platform, with the application's
// style installed, whatever display the machine has. The main window keeps
// within the screen it is on, so the tests name that screen: one of
// 1366 × 768, a common laptop's, rather than the platform's own 800 × 600.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryFile>

#include "gui/desktop_ui.h"

int main(int argc, char** argv) {
  QTemporaryFile screens;
  if (!screens.open()) return 1;
  screens.write(R"({"screens": [{"name": "laptop", "width": 1366, "height": 768}]})");
  screens.flush();
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  olva::desktop_ui::configure_style();
  return RUN_ALL_TESTS();
}
