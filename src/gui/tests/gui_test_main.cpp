// Every GUI test runs on the offscreen platform, with the application's
// style installed, whatever display the machine has.
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/desktop_ui.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  olva::desktop_ui::configure_style();
  return RUN_ALL_TESTS();
}
