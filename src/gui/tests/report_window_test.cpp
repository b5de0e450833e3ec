/*
 * Drives the report window against a fake site that holds each upload until the test releases it,
 * so the state during a send can be examined for as long as needed. The usual path is a click on
 * send, a wait until the upload has arrived, a release with a chosen answer, and a wait until the
 * window is no longer busy. The outcome is then read from several sides: the window's own state,
 * the host's busy changes, the session's events and the bytes that the site received. File and
 * message prompts are scripted, so no real dialog blocks a test.
 */
#include "gui/report_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"
#include "gui/desktop_prompts.h"
#include "gui_test_support.h"
#include "support/temp_folder.h"

namespace olva::desktop_reports {
namespace {

namespace fs = std::filesystem;
using test::HeldReportSite;
using test::TestHost;
using test::wait_until;

const std::string ID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The cases sit on both sides of the points where a comma appears: 999 has none, 1000 becomes
// 1,000, and 999999 has one where 1234567 has two.
TEST(Thousands, PutsACommaBetweenGroupsOfThreeDigits) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {{0, "0"},
                                                                    {999, "999"},
                                                                    {1000, "1,000"},
                                                                    {12345, "12,345"},
                                                                    {999999, "999,999"},
                                                                    {1234567, "1,234,567"},
                                                                    {2097152, "2,097,152"}};
  for (const auto& [number, text] : cases) EXPECT_EQ(thousands(number), text);
}

// Opens a report window on a freshly written archive for each test. The site is a member, so it
// has set the upload address by the time the constructor's body creates the window.
class Report : public ::testing::Test {
 protected:
  Report() {
    session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{logs.path()});
    // The extra log line goes into the session file of the archive, after its first event.
    window = new ReportDialog(host, test::report_snapshot(folder, "{\"event\": \"ui.error\"}\n"));
  }
  // Runs before the members are destroyed, so the window goes while the host, its parent, and the
  // site still exist.
  ~Report() override {
    // Let a held send finish so the window can go.
    while (window && window->busy()) {
      // A release is counted even when no upload is waiting yet, so one that arrives later still
      // gets its answer. If the window stays busy for two seconds, the loop releases once more.
      site.release(500, "{}");
      wait_until([&] { return !window->busy(); }, 2000);
    }
    // The pointer is null when the window has already closed and deleted itself, and deleting null
    // does nothing.
    delete window.data();
  }

  // Returns the matching events as JSON lines in the order the session holds them. An entry
  // without an event name counts as having an empty one, so it is passed over.
  std::vector<std::string> events_named(const std::string& name) const {
    std::vector<std::string> found;
    for (const Json& entry : session->events()) {
      if (entry.value("event", "") == name) found.push_back(json::line(entry));
    }
    return found;
  }
  // Answers with the snapshot's own SHA-256, so that the receipt matches the bytes that were sent.
  void release_good_receipt() {
    site.release(201, HeldReportSite::receipt(ID, window->snapshot().sha256()));
  }

  TestHost host;
  test::TempFolder folder;
  test::TempFolder logs;
  std::shared_ptr<desktop_diagnostics::Session> session;
  HeldReportSite site;
  // Answers prompts from a queue and records what was shown. A save prompt with no queued answer
  // counts as cancelled.
  desktop_prompts::ScriptedPrompts prompts;
  // A QPointer because the window can delete itself on closing; it then turns null, which is what
  // the tests and the destructor check.
  QPointer<ReportDialog> window;
};

TEST_F(Report, ShowsEveryMemberInFullBeforeAnythingIsSent) {
  EXPECT_EQ(window->windowTitle(), "Переглянути й надіслати звіт — OLVA-ZUD");
  EXPECT_EQ(window->size(), QSize(940, 690));
  EXPECT_EQ(window->minimumSize(), QSize(720, 480));
  EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->parentWidget(), host.root());

  const auto& files = window->snapshot().files();
  ASSERT_EQ(window->file_choice->count(), static_cast<int>(files.size()));
  for (std::size_t index = 0; index < files.size(); ++index) {
    EXPECT_EQ(window->file_choice->itemText(static_cast<int>(index)).toStdString(),
              files[index].first);
  }
  EXPECT_EQ(window->file_choice->currentIndex(), 0);
  EXPECT_EQ(window->viewer->toPlainText().toStdString(), files[0].second);
  EXPECT_TRUE(window->viewer->isReadOnly());
  window->file_choice->setCurrentIndex(1);
  // setCurrentIndex() does not emit activated(), so the signal of a user's pick is emitted by
  // hand.
  emit window->file_choice->activated(1);
  EXPECT_EQ(window->viewer->toPlainText().toStdString(), files[1].second);

  EXPECT_EQ(window->size_line->text().toStdString(),
            "https://olva-zud.example/api/v1/ririzivevi-devizedur/reports\nZIP: " +
                thousands(window->snapshot().data().size()) +
                " байтів   SHA-256: " + window->snapshot().sha256());
  EXPECT_EQ(window->status->text(), "Звіт готовий до перегляду.");
  EXPECT_EQ(site.arrived(), 0);
}

TEST_F(Report, OnALowScreenTheWindowFitsWithItsButtonsInView) {
  for (const QRect screen : {QRect(0, 0, 800, 560), QRect(0, 0, 640, 440)}) {
    SCOPED_TRACE(screen.height());
    // Starts every round from the full size at (300, 200), which reaches to 1240 by 890 and so
    // beyond both screens. The window therefore has to move as well as shrink.
    window->resize(940, 690);
    window->move(300, 200);
    window->fit_to(screen);
    QApplication::processEvents();
    EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->frameGeometry().height();
    // The ordinary minimum of 720 by 480 fits the first screen but not the second, 640 by 440, so
    // there the minimum itself has to come down.
    EXPECT_TRUE(window->minimumSize().width() <= screen.width() &&
                window->minimumSize().height() <= screen.height());
    for (const QWidget* button : {window->send_button, window->close_button}) {
      // A button's position is relative to its own parent, so it is mapped to the window before
      // the two rectangles are compared.
      const QRect place(button->mapTo(window.data(), QPoint(0, 0)), button->size());
      EXPECT_TRUE(window->rect().contains(place)) << button->objectName().toStdString();
    }
  }
}

TEST_F(Report, ASuccessfulSendKeepsTheReceiptAndNeverSendsAgain) {
  QTest::mouseClick(window->send_button, Qt::LeftButton);
  // Called directly because the button is disabled by now and would swallow a click; send() itself
  // has to ignore the second request.
  window->send();  // a second click before the first finished
  EXPECT_TRUE(window->busy());
  EXPECT_TRUE(host.is_busy);
  EXPECT_FALSE(window->send_button->isEnabled());
  EXPECT_EQ(window->status->text(), "Надсилаємо переглянутий звіт…");
  // The site holds the answer from here on, so the send cannot finish before the release below.
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 1; }));
  release_good_receipt();
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }));

  EXPECT_EQ(site.arrived(), 1) << "one send for two clicks";
  // Exactly one change to busy and one back: the ignored second request must not touch the host.
  EXPECT_EQ(host.busy_changes, (std::vector<bool>{true, false}));
  EXPECT_EQ(window->receipt(), ID);
  EXPECT_EQ(window->send_button->text(), "Надіслано");
  EXPECT_FALSE(window->send_button->isEnabled());
  EXPECT_EQ(window->status->text().toStdString(), "Звіт отримано сайтом. Номер звернення: " + ID);
  const std::vector<std::string> sent = events_named("report.sent");
  ASSERT_EQ(sent.size(), 1u);
  // Matches the text of the JSON line, so it depends on the order of the keys and on the spacing
  // that json::line writes.
  EXPECT_NE(sent[0].find("\"report_id\": \"" + ID + "\", \"sha256\": \"" +
                         window->snapshot().sha256() + "\""),
            std::string::npos)
      << sent[0];

  window->send();
  // Gives an unwanted upload time to reach the site; without the pause the count would be read too
  // early to show one.
  QTest::qWait(300);
  EXPECT_EQ(site.arrived(), 1);
  EXPECT_FALSE(window->busy());
}

TEST_F(Report, AFailedSendShowsWhyAndTheSameBytesCanBeSentAgain) {
  window->send_button->click();
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 1; }));
  // Status 429 is the one that must turn into the message about the sending limit.
  site.release(429, "{}");
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }));
  EXPECT_EQ(window->status->text().toStdString(), RATE_LIMITED);
  EXPECT_EQ(window->status->text(), "Досягнуто ліміту надсилання. Спробуйте пізніше.");
  EXPECT_TRUE(window->send_button->isEnabled());
  EXPECT_FALSE(host.is_busy);
  EXPECT_FALSE(window->receipt());
  EXPECT_EQ(events_named("report.send_failed").size(), 1u);

  window->send_button->click();
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 2; }));
  release_good_receipt();
  // Waits for the receipt rather than for the end of busy, since the receipt is what tells this
  // send from the failed one.
  ASSERT_TRUE(wait_until([&] { return window->receipt().has_value(); }));
  const std::vector<std::string> bodies = site.bodies();
  // The site joins the contents of each upload's parts, so equal strings mean that the retry
  // carried the same content. The next check finds the whole archive inside it.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(bodies[0].find(window->snapshot().data()), std::string::npos);
}

TEST_F(Report, TheWindowRefusesToCloseWhileSending) {
  window->send_button->click();
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 1; }));
  // Both ways of closing are tried, the button and close(), and each shows one prompt, hence the
  // two expected below.
  window->close_button->click();
  EXPECT_FALSE(window->close());
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  ASSERT_EQ(prompts.shown().size(), 2u);
  EXPECT_EQ(prompts.shown()[0].kind, desktop_prompts::Kind::information);
  EXPECT_EQ(prompts.shown()[0].title, "Надсилання звіту");
  EXPECT_EQ(prompts.shown()[0].text, "Дочекайтеся завершення надсилання.");

  release_good_receipt();
  ASSERT_TRUE(wait_until([&] { return !window->busy(); }));
  window->close_button->click();
  // The window is not necessarily gone when the click returns, so events are processed until the
  // pointer turns null.
  ASSERT_TRUE(wait_until([&] { return window.isNull(); })) << "closed and gone";
}

TEST_F(Report, SavingWritesTheReviewedBytesAlsoWhileSending) {
  window->send_button->click();
  ASSERT_TRUE(wait_until([&] { return site.arrived() == 1; }));
  const fs::path saved = folder / "saved" / "review.zip";
  fs::create_directories(saved.parent_path());
  // An existing file with other content, so the check below shows that saving replaces it.
  files::write_atomic(saved, "older bytes");
  // Queued before the click, because the prompt takes its answer while the click is being handled.
  prompts.answer_next(files::path_text(saved));
  window->save_button->click();
  EXPECT_EQ(files::read_bytes(saved), window->snapshot().data());
  EXPECT_NE(site.bodies()[0].find(files::read_bytes(saved)), std::string::npos)
      << "the bytes saved are the bytes being sent";

  // One prompt means that the successful save showed no message box after the file choice.
  ASSERT_EQ(prompts.shown().size(), 1u);
  const desktop_prompts::Prompt& asked = prompts.shown()[0];
  EXPECT_EQ(asked.kind, desktop_prompts::Kind::save_file);
  EXPECT_EQ(asked.title, "Зберегти переглянутий звіт");
  EXPECT_EQ(asked.proposed_name, "OLVA-ZUD-report.zip");
  EXPECT_EQ(asked.default_suffix, "zip");
  EXPECT_EQ(asked.types, (std::vector<desktop_prompts::FileType>{{"ZIP-звіт", "*.zip"}}));
}

TEST_F(Report, ACancelledSaveWritesNothingAndAFailedOneSaysWhy) {
  window->save();  // no answer: cancelled
  EXPECT_EQ(prompts.shown().size(), 1u);

  // The folder "missing" is never created, so the write has to fail.
  const fs::path unwritable = folder / "missing" / "report.zip";
  prompts.answer_next(files::path_text(unwritable));
  window->save();
  EXPECT_FALSE(fs::exists(unwritable));
  // The prompts add up over the test: the cancelled save, the second save and its error, which is
  // why the error has index 2.
  ASSERT_EQ(prompts.shown().size(), 3u);
  EXPECT_EQ(prompts.shown()[2].kind, desktop_prompts::Kind::error);
  EXPECT_EQ(prompts.shown()[2].title, "Зберегти звіт");
  // Looks for the system's own wording of the reason inside the message, not for the whole text.
  EXPECT_NE(prompts.shown()[2].text.find("No such file"), std::string::npos)
      << prompts.shown()[2].text;
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace olva::desktop_reports
