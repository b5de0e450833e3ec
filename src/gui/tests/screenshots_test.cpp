// Renders the main window and every dialog in each of its states to PNG
// files under <build>/screenshots, so that the look can be reviewed without
// a display. Each picture is also checked to be a real rendering.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>
#include <string>

#include "desktop/desktop_feedback.h"
#include "gui/desktop_feedback_ui.h"
#include "gui/report_window.h"
#include "gui_test_support.h"
#include "support/temp_folder.h"

namespace olva::test {
namespace {

namespace fs = std::filesystem;
using desktop_feedback::FeedbackClient;
using namespace desktop_feedback_ui;

// The window is kept between the two pictures, so the second shows the title and description set
// for the first together with the extra button, the progress bar and the disabled primary button.
TEST(Screenshots, MainWindow) {
  TestHost host;
  host.root()->setWindowTitle("OLVA-ZUD — українська мова для SOLIDWORKS");
  host.widgets.description->setText(
      "Збережіть роботу й закрийте SOLIDWORKS.\nМи збережемо оригінальні файли та встановимо "
      "переклад.");
  shoot(host.root(), "main_window");

  host.widgets.secondary->setText("Залишити відгук");
  host.widgets.secondary->show();
  host.widgets.primary->setText("Готово");
  host.widgets.primary->setEnabled(false);
  host.widgets.progress->show();
  shoot(host.root(), "main_window_secondary_progress_disabled");
}

TEST(Screenshots, StatisticsDialog) {
  TestHost host;
  // A new dialog is built for each value of first_run, so the details opened in one pass do not
  // carry over into the pictures of the next.
  for (const bool first_run : {true, false}) {
    StatisticsDialog dialog(host, true, first_run);
    const std::string name = first_run ? "statistics_first_run" : "statistics_settings";
    shoot(dialog.window, name);
    dialog.toggle_details();
    shoot(dialog.window, name + "_details");
  }
}

TEST(Screenshots, FeedbackDialog) {
  TestHost host;
  TempFolder folder;
  // The callback throws instead of sending, so the test needs no network whatever the dialog tries
  // to deliver.
  FeedbackClient client("0.3.5", folder.path(), std::nullopt, false,
                        [](const Json&) { throw std::runtime_error("offline"); });
  FeedbackUI feedback(host, client);
  FeedbackDialog dialog(feedback);
  shoot(dialog.window, "feedback");
  // Submitted before any answer is checked, which is the state the next picture records.
  dialog.submit();
  shoot(dialog.window, "feedback_no_answer");
  dialog.answers->button(1)->setChecked(true);
  dialog.submit();  // nothing is offered, so the answer is not kept
  shoot(dialog.window, "feedback_failed");
}

TEST(Screenshots, RestoreDialog) {
  TestHost host;
  RestoreDialog dialog(host);
  shoot(dialog.window, "restore");
  dialog.reason->setCurrentIndex(2);
  dialog.update_reason();
  dialog.comment->setPlainText("Кнопки на панелі «Ескіз» обрізані.");
  shoot(dialog.window, "restore_reason");
  // 1001 copies of one letter make a QString of length 1001, though the same text takes 2002 bytes
  // in UTF-8.
  dialog.comment->setPlainText(QString(1001, QChar(u'ї')));
  dialog.submit();
  shoot(dialog.window, "restore_comment_too_long");
}

TEST(Screenshots, ReportWindow) {
  TestHost host;
  TempFolder folder;
  HeldReportSite site;
  auto* window = new desktop_reports::ReportDialog(
      host, report_snapshot(folder,
                            "{\"ts\": \"2025-01-31T09:15:03+00:00\", \"event\": "
                            "\"ui.error\", \"message\": \"Не вдалося замінити файл\"}\n"));
  shoot(window, "report_ready");
  window->file_choice->setCurrentIndex(1);
  window->show_file();
  window->send();
  // The site holds the request until release(), so once it has arrived the window can be pictured
  // while it still waits for the answer.
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 1; }));
  shoot(window, "report_sending");
  // A 429 answer refuses the report; the picture has to wait until the window is no longer busy.
  site.release(429, "{}");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }));
  shoot(window, "report_failed");
  window->send();
  // arrived() counts both attempts, so 2 means that the second send has reached the site.
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 2; }));
  // The receipt is built with the digest of the window's own snapshot, so that it matches the
  // report just sent.
  site.release(201, HeldReportSite::receipt("1b4e28ba-2fa1-41d2-883f-0016d3cca427",
                                            window->snapshot().sha256()));
  ASSERT_TRUE(wait_until([&] { return window->receipt().has_value(); }));
  shoot(window, "report_sent");
  window->fit_to(QRect(0, 0, 800, 560));
  shoot(window, "report_low_screen");
  // Deleted here, while the site, the folder and the host it was used with still exist.
  delete window;
}

}  // namespace
}  // namespace olva::test
