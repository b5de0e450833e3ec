/*
 * Drives the consent, settings, feedback and restore dialogs with clicks and key presses, then
 * checks their texts, the saved consent and the events that reach a recording sender. Events go
 * from the client through an outbox to that sender in the background, so tests call
 * wait_for_sender() before they count what is pending. Modal dialogs block their caller, so the
 * action on them is scheduled before the call that opens them; the feedback dialog does not block
 * and is driven directly through ui.dialog. Clients keep their data in temporary folders, which
 * keeps tests from seeing each other's consent or queued events.
 */
#include "gui/desktop_feedback_ui.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "desktop/desktop_feedback.h"
#include "gui/desktop_prompts.h"
#include "gui_test_support.h"
#include "support/temp_folder.h"

namespace olva::desktop_feedback_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestHost;
using test::when_modal;

const std::string VERSION = "0.3.5";
const std::string INSTALLER_ID = "6f1c2a4e-8d3b-4c5a-9e7f-0a1b2c3d4e5f";
// Shared by inspection() and the finished operation in offer(). The feedback question depends on
// the two ids matching.
const std::string PACKAGE_ID = "0123456789abcdef0123";

// Every event the client sends, acknowledged while online.
class Recorder {
 public:
  // The returned function captures this, so the recorder must outlive the client that holds it.
  // Throwing stands for a failed delivery: the payload is not recorded and the event stays in the
  // client's outbox.
  desktop_feedback::Sender sender() {
    return [this](const Json& payload) {
      if (!online) throw std::runtime_error("offline");
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
    };
  }
  // Atomic because a test flips it while a send may be reading it on another thread.
  std::atomic<bool> online = true;
  // Returns a copy taken under the lock, so a test can loop over it while further sends append to
  // the original.
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> payloads_;
};

// Member order matters here: target and client are built from folder, client takes its sender from
// recorder, and ui refers to host and client. Destruction runs in reverse, so nothing is destroyed
// before the members that use it.
class Feedback : public ::testing::Test {
 protected:
  Feedback() { fs::create_directories(target); }
  // Runs before the members are destroyed, so a send still in progress finishes while the recorder
  // it writes to exists.
  ~Feedback() override { EXPECT_TRUE(client.wait_for_sender(20s)); }

  // Only the action varies. The state stays installed with PACKAGE_ID even for "install" or
  // "update", so a test can show that the action alone decides.
  Json inspection(const std::string& action = "installed") const {
    return Json{{"target", files::path_text(target)},
                {"version", "32.5.0.48"},
                {"state", {{"status", "installed"}, {"package_id", PACKAGE_ID}}},
                {"action", action},
                {"package", nullptr},
                {"can_restore", true}};
  }
  // An installed translation whose feedback question is open.
  void offer() {
    // Kept in the host as well, so a test can later inspect the same state again.
    host.inspection = inspection();
    // The order counts: begin() creates the operation, finish() gives it the installed package id,
    // remember() ties it to the target, and only then can inspect() find an operation to ask
    // about.
    Json operation = client.begin("install", inspection("install"));
    client.finish(operation, Json{{"status", "installed"}, {"package_id", PACKAGE_ID}});
    client.remember(target, operation);
    ui.inspect(*host.inspection);
  }
  // Runs `open`, which waits for a dialog, acting on that dialog with `act`.
  static void on_dialog(const std::function<void()>& open, std::function<void(QDialog*)> act) {
    // Scheduled first, because open() does not return until the dialog is closed.
    when_modal(std::move(act));
    open();
  }
  // Runs `work` and tells whether it opened any modal dialog (which is closed).
  static bool opens_a_dialog(const std::function<void()>& work) {
    bool opened = false;
    // The timer can fire only while an event loop runs. If work() opens a modal dialog, its own
    // loop fires the timer and reject() lets work() return; otherwise the wait below fires it with
    // no dialog present.
    QTimer::singleShot(50, [&] {
      if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        opened = true;
        dialog->reject();
      }
    });
    work();
    // Longer than the 50 ms of the timer, so its callback has run before opened, captured by
    // reference, goes out of scope.
    QTest::qWait(100);
    return opened;
  }
  static QPushButton* button(QDialog* dialog, const QString& text) {
    for (QPushButton* found : dialog->findChildren<QPushButton*>()) {
      if (found->text() == text) return found;
    }
    // ADD_FAILURE rather than ASSERT, since the fatal assertions need a function that returns
    // void.
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
  }

  TestHost host;
  test::TempFolder folder;
  fs::path target = folder / "sw" / "lang" / "english";
  Recorder recorder;
  // With std::nullopt the consent is still unknown. The Retry test passes true and the Restore
  // fixture false to start with a known choice.
  desktop_feedback::FeedbackClient client{VERSION, folder / "feedback", INSTALLER_ID, std::nullopt,
                                          recorder.sender()};
  FeedbackUI ui{host, client};
  // Not handed to ui, yet shown() lists the messages ui reports, so merely having this object in
  // the fixture puts it in place.
  desktop_prompts::ScriptedPrompts prompts;
};

TEST_F(Feedback, TheFirstRunQuestionMakesTheConsentKnownWhateverTheAnswer) {
  struct Case {
    const char* how;
    std::function<void(QDialog*)> act;
    bool enabled;
  };
  // The keys must agree with the buttons: Escape counts as a refusal, Enter as permission.
  const std::vector<Case> cases = {
      {"Дозволити", [](QDialog* d) { button(d, "Дозволити")->click(); }, true},
      {"Не надсилати", [](QDialog* d) { button(d, "Не надсилати")->click(); }, false},
      {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"Enter", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // A new folder for each case, or the answer saved by the first one would make the consent
    // known for the rest.
    test::TempFolder own;
    desktop_feedback::FeedbackClient fresh(VERSION, own.path(), INSTALLER_ID, std::nullopt,
                                           recorder.sender());
    FeedbackUI fresh_ui(host, fresh);
    ASSERT_FALSE(fresh.consent_known());
    // Copied out while the dialog exists. It stays empty if no dialog opened, so the heading check
    // also proves that the action ran.
    std::string heading;
    on_dialog([&] { fresh_ui.ensure_consent(); },
              [&](QDialog* d) {
                heading = d->findChildren<QLabel*>()[0]->text().toStdString();
                EXPECT_TRUE(d->findChildren<QCheckBox*>().empty());
                c.act(d);
              });
    EXPECT_EQ(heading, "Допомогти покращити встановлення?");
    EXPECT_TRUE(fresh.consent_known());
    EXPECT_EQ(fresh.enabled(), c.enabled);
    EXPECT_FALSE(opens_a_dialog([&] { fresh_ui.ensure_consent(); })) << "asked only once";
    // The fresh client dies at the end of this pass, and the fixture's destructor waits only for
    // its own client.
    EXPECT_TRUE(fresh.wait_for_sender(20s));
  }
}

TEST_F(Feedback, TheSettingsChangeNothingUnlessSaved) {
  ASSERT_TRUE(client.set_enabled(true));
  // Offline, the automatic event cannot leave the outbox, so there is something for a later
  // refusal to delete.
  recorder.online = false;
  Json operation = client.begin("install", inspection("install"));
  // Lets the failed attempt end before pending events are counted.
  ASSERT_TRUE(client.wait_for_sender(20s));
  ASSERT_EQ(client.pending().size(), 1u) << "an automatic event waits";
  // The raw bytes are compared, so a cancelled dialog may not even rewrite the file with different
  // formatting.
  const std::string before = files::read_bytes(client.settings_path());

  for (const auto& cancel : std::vector<std::function<void(QDialog*)>>{
           [](QDialog* d) { button(d, "Скасувати")->click(); },
           [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }}) {
    on_dialog([&] { ui.settings(); },
              [&](QDialog* d) {
                QCheckBox* check = d->findChild<QCheckBox*>();
                EXPECT_TRUE(check->isChecked());
                // Changed before cancelling, so that there is a choice to discard. The next pass
                // expects the box to be ticked again.
                check->setChecked(false);
                cancel(d);
              });
    EXPECT_TRUE(client.enabled());
    EXPECT_EQ(files::read_bytes(client.settings_path()), before);
  }

  on_dialog([&] { ui.settings(); },
            [&](QDialog* d) {
              EXPECT_EQ(d->findChildren<QLabel*>()[0]->text(), "Статистика встановлення");
              d->findChild<QCheckBox*>()->setChecked(false);
              button(d, "Зберегти")->click();
            });
  EXPECT_FALSE(client.enabled());
  EXPECT_TRUE(client.pending().empty()) << "waiting automatic events are deleted";
  // A successful save is silent; compare the message in AChoiceThatCannotBeSavedIsReported.
  EXPECT_TRUE(prompts.shown().empty());
}

TEST_F(Feedback, TheSettingsStayClosedWhileWorkRuns) {
  host.is_busy = true;
  EXPECT_FALSE(opens_a_dialog([&] { ui.settings(); }));
}

TEST_F(Feedback, AChoiceThatCannotBeSavedIsReported) {
  ASSERT_TRUE(client.set_enabled(true));
  // A folder in the settings file's place refuses the replacement.
  fs::remove(client.settings_path());
  // The inner folder keeps the blocking one from being empty, so it cannot be removed as easily as
  // an empty folder.
  fs::create_directories(client.settings_path() / "blocked");
  on_dialog([&] { ui.settings(); }, [&](QDialog* d) { button(d, "Зберегти")->click(); });
  // Sending was on before the failed save and is off after it: when the choice cannot be stored,
  // the client falls back to not sending.
  EXPECT_FALSE(client.enabled());
  ASSERT_EQ(prompts.shown().size(), 1u);
  EXPECT_EQ(prompts.shown()[0].kind, desktop_prompts::Kind::information);
  EXPECT_EQ(prompts.shown()[0].title, "Налаштування");
  EXPECT_EQ(prompts.shown()[0].text,
            "Не вдалося зберегти налаштування. Автоматичне надсилання вимкнено.");
}

TEST_F(Feedback, TheQuestionIsOfferedOnlyForAnInstalledTranslationWithAnOpenOperation) {
  QPushButton* secondary = host.widgets.secondary;
  offer();
  // isHidden() looks at the button's own flag, whereas isVisible() would also need its parent
  // window to be shown.
  EXPECT_FALSE(secondary->isHidden());
  EXPECT_TRUE(secondary->isEnabled());
  EXPECT_EQ(secondary->text(), "Залишити відгук");
  ASSERT_TRUE(ui.operation);

  // Status and package id still match the finished operation here, so each action hides the
  // question by itself.
  for (const char* action : {"update", "install", "repair_needed"}) {
    SCOPED_TRACE(action);
    ui.inspect(inspection(action));
    EXPECT_TRUE(secondary->isHidden());
    EXPECT_FALSE(ui.operation);
  }
  // The reverse of the loop above: the action is "installed" again, but the state says the
  // original language is in place.
  Json restored = inspection();
  restored["state"]["status"] = "original";
  ui.inspect(restored);
  EXPECT_TRUE(secondary->isHidden());
  Json other_pack = inspection();
  // The operation finished with PACKAGE_ID, so another installed package is not the one the
  // question is about.
  other_pack["state"]["package_id"] = "ffffffffffffffffffff";
  ui.inspect(other_pack);
  EXPECT_TRUE(secondary->isHidden());
}

TEST_F(Feedback, AnAnswerChangesTheSecondaryButtonAndEndsTheOfferForThisRun) {
  struct Case {
    std::string answer;
    std::string text;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"problem", "Переглянути звіт про проблему", true},
      {"working", "Дякуємо за відгук", false},
      {"not_checked", "Дякуємо за відгук", false},
  };
  QPushButton* secondary = host.widgets.secondary;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Starts a new operation for each case. The answer to the previous one ends only that offer,
    // so the button comes back.
    offer();
    ASSERT_FALSE(secondary->isHidden());
    EXPECT_TRUE(ui.answer(c.answer));
    EXPECT_EQ(secondary->text().toStdString(), c.text);
    EXPECT_EQ(secondary->isEnabled(), c.enabled);
    EXPECT_FALSE(secondary->isHidden());
    // The host is shared by the cases and its counter keeps growing, so each case compares with
    // its own starting value. For "problem" the click adds 1; for the others the button is
    // disabled and click() does nothing.
    const int reports = host.reports_opened;
    secondary->click();
    EXPECT_EQ(host.reports_opened, reports + (c.answer == "problem" ? 1 : 0));
    EXPECT_FALSE(ui.dialog) << "the feedback dialog does not open again";

    // The very inspection that brought up the question in offer() now hides the button.
    ui.inspect(*host.inspection);
    EXPECT_TRUE(secondary->isHidden()) << "not offered again in this run";
  }
  // An answer queued while the sender was busy waits for the next trigger:
  // this flush stands in for the 15-second timer.
  EXPECT_TRUE(client.wait_for_sender(20s));
  // The payloads are read straight after this call, so the test relies on flush() having sent the
  // queue before it returns.
  client.flush();
  std::vector<std::string> answers;
  for (const Json& payload : recorder.payloads()) {
    // The recorder keeps whatever is sent, so other event types are skipped. Answers arrive
    // although this fixture never turns automatic sending on.
    if (payload["event_type"] == "feedback") answers.push_back(payload["data"]["answer"]);
  }
  // Answers queued while the sender was busy go out in the outbox's name
  // order, which is not the order they were given in.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"not_checked", "problem", "working"}));
}

TEST_F(Feedback, NoAnswerIsTakenWithoutAnOfferOrWhileWorkRuns) {
  // Nothing has been offered yet, so there is no operation to attach an answer to.
  EXPECT_FALSE(ui.answer("working"));
  offer();
  host.is_busy = true;
  EXPECT_FALSE(ui.answer("working"));
  ui.show_feedback();
  EXPECT_FALSE(ui.dialog);
  // The refused attempts leave the offer open for when the work is done.
  EXPECT_EQ(host.widgets.secondary->text(), "Залишити відгук");
}

TEST_F(Feedback, TheFeedbackDialogOpensWithoutWaitingAndClosesOnceTheAnswerIsKept) {
  offer();
  // Returns at once because the dialog is not modal, so no action has to be scheduled beforehand.
  host.widgets.secondary->click();
  ASSERT_TRUE(ui.dialog);
  FeedbackDialog& dialog = *ui.dialog;
  ASSERT_TRUE(dialog.window && dialog.window->isVisible());
  EXPECT_EQ(dialog.window->windowTitle(), "Відгук про переклад — OLVA-ZUD");
  // QButtonGroup gives -1 when nothing is checked: no answer is suggested in advance.
  EXPECT_EQ(dialog.answers->checkedId(), -1);
  EXPECT_EQ(dialog.status->text().toStdString(),
            "Надішлемо відповідь і версії на olva-zud.example. Без інтернету вона чекатиме "
            "наступного запуску.");

  dialog.send->click();
  EXPECT_EQ(dialog.status->text(), "Виберіть один із варіантів.");

  dialog.answers->button(0)->setChecked(true);
  // Makes ui.answer() return false, as in NoAnswerIsTakenWithoutAnOfferOrWhileWorkRuns, which the
  // dialog shows as a failure to save.
  host.is_busy = true;  // the answer cannot be kept now
  dialog.send->click();
  EXPECT_EQ(dialog.status->text(), "Не вдалося зберегти відповідь. Спробуйте ще раз.");
  EXPECT_TRUE(dialog.window->isVisible());

  host.is_busy = false;
  QTest::keyClick(dialog.window, Qt::Key_Return);  // Enter sends
  // The window may be deleted on closing, which clears the guarded pointer, so null is tested
  // before visibility.
  EXPECT_TRUE(dialog.window.isNull() || !dialog.window->isVisible());
  EXPECT_EQ(host.widgets.secondary->text(), "Дякуємо за відгук");
}

TEST_F(Feedback, NotNowClosesTheFeedbackDialogWithoutAnAnswer) {
  offer();
  ui.show_feedback();
  ui.dialog->later->click();
  EXPECT_TRUE(ui.dialog->window.isNull() || !ui.dialog->window->isVisible());
  // Unlike an answer, putting it off keeps the offer, and the button can open the dialog again.
  EXPECT_EQ(host.widgets.secondary->text(), "Залишити відгук");
  EXPECT_TRUE(host.widgets.secondary->isEnabled());
}

TEST(Retry, TheTimerTriggersTheSenderEveryFifteenSeconds) {
  TestHost host;
  test::TempFolder folder;
  // Declared before the client, whose sender refers to both counters, so they outlive it.
  std::atomic<bool> online = false;
  std::atomic<int> sent = 0;
  desktop_feedback::FeedbackClient client(VERSION, folder.path(), INSTALLER_ID, true,
                                          [&](const Json&) {
                                            // Throws before the increment, so sent counts
                                            // deliveries and not attempts.
                                            if (!online) throw std::runtime_error("offline");
                                            ++sent;
                                          });
  FeedbackUI ui(host, client);
  ASSERT_TRUE(ui.timer);
  EXPECT_TRUE(ui.timer->isActive());
  EXPECT_EQ(ui.timer->interval(), 15000);

  Json operation = client.begin("install", Json{{"target", files::path_text(folder / "t")},
                                                {"version", "32.5.0.48"},
                                                {"state", {{"status", "original"}}},
                                                {"action", "install"}});
  // The first attempt must have failed before online changes, or it could deliver the event
  // without the timer.
  ASSERT_TRUE(client.wait_for_sender(20s));
  ASSERT_EQ(client.pending().size(), 1u) << "the event waits while offline";

  online = true;
  // Sets the interval to 1 ms as well, so the timer's handler has to bring back the 15 seconds.
  // The last check sees that: with 1 ms left in place, remainingTime() could not exceed 14000.
  ui.timer->start(1);  // the fifteen seconds pass at once
  ASSERT_TRUE(test::wait_until([&] { return sent == 1; }));
  // sent rises inside the sender, before the client has removed the event from its outbox, so the
  // outbox is checked only once the sender is done.
  ASSERT_TRUE(client.wait_for_sender(20s));
  EXPECT_TRUE(client.pending().empty());
  EXPECT_TRUE(ui.timer->isActive()) << "the trigger comes again";
  EXPECT_GT(ui.timer->remainingTime(), 14000);
}

// ---- RestoreDialog -----------------------------------------------------------------

class Restore : public ::testing::Test {
 protected:
  Restore() : ui(host, client) {}

  // Needs no modal loop: the clicks act directly on the dialog, and the result is copied out
  // before the dialog is destroyed.
  std::optional<Json> answer(const std::function<void(RestoreDialog&)>& act) {
    RestoreDialog dialog(host);
    act(dialog);
    return dialog.result;
  }
  static void choose(RestoreDialog& dialog, int index) {
    dialog.reason->setCurrentIndex(index);
    // Qt emits activated only when the user picks an entry, not for setCurrentIndex(), so the
    // signal is sent by hand to run the dialog's handler.
    emit dialog.reason->activated(index);
  }

  TestHost host;
  test::TempFolder folder;
  desktop_feedback::FeedbackClient client{VERSION, folder / "feedback", INSTALLER_ID, false,
                                          [](const Json&) {}};
  FeedbackUI ui;
};

TEST_F(Restore, TheDialogOffersNoReasonFirstThenTheSevenReasons) {
  RestoreDialog dialog(host);
  EXPECT_EQ(dialog.window->windowTitle(), "Відновити оригінальну мову — OLVA-ZUD");
  EXPECT_EQ(dialog.window->width(), 560);
  // One entry for giving no reason plus the seven reasons, at indexes 1 to 7.
  ASSERT_EQ(dialog.reason->count(), 8);
  EXPECT_EQ(dialog.reason->itemText(0), "Не вказувати причину");
  EXPECT_EQ(dialog.reason->itemText(7), "Інша причина");
  EXPECT_EQ(dialog.reason->currentIndex(), 0);
  EXPECT_TRUE(dialog.extra->isHidden());
  EXPECT_TRUE(dialog.status->isHidden());
  EXPECT_EQ(dialog.confirm->text(), "Відновити без відповіді");
  choose(dialog, 3);
  EXPECT_FALSE(dialog.extra->isHidden());
  EXPECT_EQ(dialog.confirm->text(), "Надіслати й відновити");
  choose(dialog, 0);
  EXPECT_TRUE(dialog.extra->isHidden());
  EXPECT_EQ(dialog.confirm->text(), "Відновити без відповіді");
}

TEST_F(Restore, TheResultIsNothingAnEmptyRecordOrAReasonWithItsComment) {
  // 2 spaces, 999 letters x, one ї, then a space and two line breaks: 1005 characters, 1000 after
  // trimming. It is accepted only if trimming comes before the length check. The trimmed text
  // takes 1001 bytes in UTF-8, so a limit counted in bytes would refuse it too.
  const std::string thousand = "  " + std::string(999, 'x') + "ї \n\n";
  struct Case {
    const char* name;
    std::function<void(RestoreDialog&)> act;
    // std::nullopt means the dialog was cancelled, while an empty object means it was confirmed
    // without a reason. Callers must keep the two apart.
    std::optional<Json> result;
  };
  const std::vector<Case> cases = {
      {"cancel", [](RestoreDialog& d) { d.cancel->click(); }, std::nullopt},
      {"escape", [](RestoreDialog& d) { QTest::keyClick(d.window, Qt::Key_Escape); }, std::nullopt},
      {"no reason", [](RestoreDialog& d) { d.confirm->click(); }, Json::object()},
      {"comment dropped with the reason",
       [](RestoreDialog& d) {
         choose(d, 1);
         d.comment->setPlainText("Не з’явилася");
         // Going back to no reason discards the typed comment, so the result is the same empty
         // object as without one.
         choose(d, 0);
         d.confirm->click();
       },
       Json::object()},
      {"reason without comment",
       [](RestoreDialog& d) {
         // The comment key is present even when nothing was typed, as an empty string.
         choose(d, 5);
         d.confirm->click();
       },
       Json{{"reason", "prefer_original"}, {"comment", ""}}},
      {"1000 characters after trimming",
       [&](RestoreDialog& d) {
         choose(d, 7);
         d.comment->setPlainText(QString::fromStdString(thousand));
         d.confirm->click();
       },
       Json{{"reason", "other"}, {"comment", std::string(999, 'x') + "ї"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.act), c.result);
  }
}

TEST_F(Restore, ACommentOfMoreThanAThousandCharactersKeepsTheDialogOpen) {
  RestoreDialog dialog(host);
  choose(dialog, 2);
  // Measured after the reason has opened its panel, so any later growth comes from the message
  // alone.
  const int height = dialog.window->height();
  dialog.comment->setPlainText(QString(1001, QChar(u'ї')));
  dialog.confirm->click();
  EXPECT_FALSE(dialog.result);
  ASSERT_TRUE(dialog.window);
  EXPECT_FALSE(dialog.status->isHidden());
  EXPECT_EQ(dialog.status->text(), "Скоротіть коментар до 1000 символів.");
  EXPECT_GT(dialog.window->height(), height) << "the dialog makes room for the message";

  // Exactly at the limit, and in the same dialog: a refused comment can be shortened and confirmed
  // again.
  dialog.comment->setPlainText(QString(1000, QChar(u'ї')));
  dialog.confirm->click();
  ASSERT_TRUE(dialog.result);
  // The limit counts characters, the stored string bytes: 1000 letters ї of 2 bytes each in UTF-8
  // make 2000.
  EXPECT_EQ((*dialog.result)["comment"].get<std::string>().size(), 2000u);
}

TEST_F(Restore, RestoreReasonWaitsForTheDialog) {
  // restore_reason() blocks until its dialog closes, so the whole conversation is scheduled first.
  when_modal([](QDialog* d) {
    auto* combo = d->findChild<QComboBox*>();
    combo->setCurrentIndex(1);
    emit combo->activated(1);
    d->findChild<QPlainTextEdit*>()->setPlainText("  Меню англійською  ");
    // Searched after the reason is chosen, because the confirm button carries this text only then.
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
      if (b->text() == "Надіслати й відновити") b->click();
    }
  });
  EXPECT_EQ(ui.restore_reason(),
            (Json{{"reason", "not_visible"}, {"comment", "Меню англійською"}}));
}

// ---- Panels that open and close ------------------------------------------------------

// The dialog's centre lies on the main window's centre, to the rounding.
void expect_centred(QDialog* dialog, QWidget* parent) {
  // QRect::center() rounds to whole pixels, so an odd and an even size can put the centres one
  // pixel apart.
  const QPoint dialog_centre = dialog->geometry().center();
  const QPoint parent_centre = parent->geometry().center();
  EXPECT_LE(std::abs(dialog_centre.x() - parent_centre.x()), 1);
  EXPECT_LE(std::abs(dialog_centre.y() - parent_centre.y()), 1);
}

TEST(Panels, OpeningAndClosingAPanelRefitsAndRecentresTheDialog) {
  TestHost host;
  host.root()->setGeometry(100, 100, 900, 800);
  {
    StatisticsDialog dialog(host, false, true);
    // Kept to show that closing the panel brings back exactly this size, with no height left over.
    const QSize closed = dialog.window->size();
    expect_centred(dialog.window, host.root());
    dialog.toggle->click();
    EXPECT_FALSE(dialog.details->isHidden());
    EXPECT_EQ(dialog.toggle->text(), "Згорнути подробиці ▴");
    EXPECT_GT(dialog.window->height(), closed.height());
    // The minimum follows the opened panel, so the dialog cannot be made smaller than its
    // contents.
    EXPECT_EQ(dialog.window->minimumSize(), dialog.window->size());
    expect_centred(dialog.window, host.root());
    dialog.toggle->click();
    EXPECT_EQ(dialog.toggle->text(), "Докладніше про дані ▸");
    EXPECT_EQ(dialog.window->size(), closed);
    expect_centred(dialog.window, host.root());
  }
  {
    RestoreDialog dialog(host);
    const QSize closed = dialog.window->size();
    dialog.reason->setCurrentIndex(4);
    // Called directly because setCurrentIndex() alone does not emit the signal that would trigger
    // it.
    dialog.update_reason();
    EXPECT_GT(dialog.window->height(), closed.height());
    EXPECT_EQ(dialog.window->width(), 560);
    expect_centred(dialog.window, host.root());
    dialog.reason->setCurrentIndex(0);
    dialog.update_reason();
    EXPECT_EQ(dialog.window->size(), closed);
    expect_centred(dialog.window, host.root());
  }
}

// In every dialog Tab goes from the top down and reaches the primary button
// before the quiet one at its left, as in the main window.
TEST_F(Feedback, TabReachesThePrimaryButtonBeforeItsAlternative) {
  using Chain = std::vector<QWidget*>;
  StatisticsDialog settings(host, true);
  settings.window->show();
  // tab_chain() starts from the focused widget and ends when Tab returns to it, so that widget
  // comes last in the expected list.
  settings.check->setFocus();
  EXPECT_EQ(test::tab_chain(settings.window),
            (Chain{settings.toggle, settings.confirm, settings.dismiss, settings.check}));

  offer();
  ui.show_feedback();
  FeedbackDialog& feedback = *ui.dialog;
  feedback.answers->button(0)->setFocus();
  EXPECT_EQ(test::tab_chain(feedback.window),
            (Chain{feedback.answers->button(1), feedback.answers->button(2), feedback.send,
                   feedback.later, feedback.answers->button(0)}));

  RestoreDialog restore(host);
  restore.window->show();
  restore.reason->setFocus();
  // The comment field is missing from the chain while no reason is chosen, since its panel is
  // hidden. Once a reason opens the panel, the field comes between the reason and the confirm
  // button.
  EXPECT_EQ(test::tab_chain(restore.window),
            (Chain{restore.confirm, restore.cancel, restore.reason}));
  restore.reason->setCurrentIndex(2);
  restore.update_reason();
  EXPECT_EQ(test::tab_chain(restore.window),
            (Chain{restore.comment, restore.confirm, restore.cancel, restore.reason}));
}

}  // namespace
}  // namespace olva::desktop_feedback_ui
