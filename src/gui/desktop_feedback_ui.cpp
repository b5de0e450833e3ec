/*
 * Connects the feedback client to the main window: it asks for statistics consent, takes a verdict
 * on an installed translation, collects an optional reason before a restore and prompts the client
 * to send at intervals. inspect() stores the unanswered operation and puts a link in the window;
 * the link opens FeedbackDialog, whose submit() goes back through FeedbackUI::answer() to queue
 * the reply and replace the link. The statistics and restore dialogs are instead waited for, and
 * the caller reads their `result` after the window has closed. An empty `result` means that no
 * choice was made, so a dialog has to fill it before closing.
 */
#include "gui/desktop_feedback_ui.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "desktop/online_packs.h"
#include "gui/desktop_prompts.h"

namespace olva::desktop_feedback_ui {

namespace fs = std::filesystem;

using desktop_feedback::ANSWERS;
using desktop_feedback::MAX_COMMENT;
using desktop_feedback::REASONS;
using desktop_ui::has_text;
using desktop_ui::make_button;
using desktop_ui::make_label;
using desktop_ui::q;
using desktop_ui::Role;
using desktop_ui::set_command;

// Built from the build setting rather than online_packs::SITE_HOST, whose
// initialisation in another file may come after this one's.
const std::string SHORT_NOTICE =
    "Допоможіть зрозуміти, чи вдалося встановлення.\nНадсилатимемо на " OLVA_SITE_HOST
    " версії, результат операції й код помилки. Документи, шляхи та журнали не надсилаються.";

namespace {

const std::string DETAILS_CLOSED = "Докладніше про дані ▸";
const std::string DETAILS_OPEN = "Згорнути подробиці ▴";
const std::string RESTORE_PLAIN = "Відновити без відповіді";
const std::string RESTORE_WITH_REASON = "Надіслати й відновити";
const std::string NO_REASON = "Не вказувати причину";
// The limit is spelled out here and in the label over the comment box, while submit() checks
// MAX_COMMENT; change all three together.
const std::string COMMENT_TOO_LONG = "Скоротіть коментар до 1000 символів.";

// The labels of the feedback answers, in the order of ANSWERS.
const std::array<std::string, 3> ANSWER_LABELS = {"Так, усе працює", "Є проблема",
                                                  "Ще не перевіряв"};

// Ends the dialog with a row filling its width: `left` at the left edge,
// `right` at the right edge, `above` pixels over it. Tab reaches the right
// one, the primary action, first, as in the main window.
void add_action_row(const desktop_ui::Dialog& dialog, QPushButton* left, QPushButton* right,
                    int above) {
  auto* row = new QFrame;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, above, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(left);
  layout->addStretch(1);
  layout->addWidget(right);
  dialog.layout->addWidget(row);
  // Only once the row is in the dialog: joining it rebuilds the row's order.
  QWidget::setTabOrder(right, left);
}

// Closes without a result of the dialog's own: the caller's object holds it.
void close_window(const QPointer<QDialog>& window) {
  if (window) window->reject();
}

}  // namespace

// ---- FeedbackUI ---------------------------------------------------------------

FeedbackUI::FeedbackUI(desktop_ui::Controller& app, FeedbackClient& client)
    : app(app), client(client) {
  // The root window owns the timer as its Qt parent and may destroy it first. The member is a
  // QPointer, so it then turns null and the destructor's delete does nothing.
  timer = new QTimer(app.root());
  // Single shot, because retry() starts it again after the flush call. The first attempt therefore
  // comes 15 seconds after construction, not at once.
  timer->setSingleShot(true);
  // The timer is also the connection's context, so deleting it in the destructor guarantees that
  // the lambda cannot run with a dangling `this`.
  QObject::connect(timer, &QTimer::timeout, timer,
                   [this] { this->app.guarded([this] { retry(); }); });
  timer->start(RETRY_MS);
}

FeedbackUI::~FeedbackUI() {
  delete timer;
}

void FeedbackUI::retry() {
  client.flush_async();
  timer->start(RETRY_MS);
}

void FeedbackUI::settings() {
  if (app.busy()) return;
  open_settings(false);
}

void FeedbackUI::open_settings(bool first_run) {
  // The dialog object outlives its window here, which is what lets `result` be read after
  // wait_closed().
  StatisticsDialog dialog(app, client.enabled(), first_run);
  desktop_ui::wait_closed(dialog.window);
  // Closing the first-run question without a choice is a refusal; closing
  // the settings is not a change.
  if (!first_run && !dialog.result) return;
  if (!client.set_enabled(dialog.result.value_or(false))) {
    desktop_prompts::information(
        app.root(), "Налаштування",
        "Не вдалося зберегти налаштування. Автоматичне надсилання вимкнено.");
  }
}

void FeedbackUI::ensure_consent() {
  if (!client.consent_known() && client.available()) open_settings(true);
}

void FeedbackUI::inspect(const Json& current) {
  // Withdraw the old offer first: whichever check below returns early, neither the link nor the
  // operation of an earlier inspection remains.
  app.set_secondary(std::nullopt);
  operation.reset();
  if (!current.is_object() || !has_text(current, "action", "installed")) return;
  const auto state = current.find("state");
  if (state == current.end() || !has_text(*state, "status", "installed")) return;
  const auto target = current.find("target");
  if (target == current.end() || !target->is_string()) return;
  const Json package_id = state->value("package_id", Json());
  std::optional<Json> open =
      client.unanswered(files::path_from_text(target->get<std::string>()), package_id);
  // An answered operation's id stays in `deferred` while this object lives, so a later inspection
  // does not offer the same question again even if the client still returns it.
  if (!open) return;
  const auto id = open->find("operation_id");
  if (id != open->end() && id->is_string() && deferred.contains(id->get<std::string>())) return;
  // Moved only now, because `id` points into `open`.
  operation = std::move(open);
  app.set_secondary(desktop_ui::Link{"Залишити відгук", [this] { show_feedback(); }});
}

void FeedbackUI::show_feedback() {
  if (!operation || app.busy()) return;
  // Destroying the earlier dialog also deletes its window, so two feedback windows never stand
  // side by side. The new one is kept in a member because show() returns at once, unlike the
  // waited-for dialogs.
  dialog.reset();
  dialog = std::make_unique<FeedbackDialog>(*this);
  dialog->window->show();
}

bool FeedbackUI::answer(const std::string& answer) {
  // Checked again although show_feedback() did so: the window may have stood open while work
  // started or a new inspection cleared the operation.
  if (!operation || app.busy()) return false;
  const std::optional<Json> current = app.current();
  if (!current || !current->contains("target") || !(*current)["target"].is_string()) {
    return false;
  }
  // The target comes from the controller's inspection at the moment of answering; inspect() kept
  // only the operation.
  const fs::path target = files::path_from_text((*current)["target"].get<std::string>());
  // On failure the operation and the link stay as they are, so the user can press the button again
  // in the open dialog.
  if (!client.answer(target, *operation, answer)) return false;
  deferred.insert(operation->value("operation_id", std::string()));
  // A reported problem turns the link into a way to save the report; the other answers leave a
  // thank-you without an action.
  app.set_secondary(answer == "problem" ? desktop_ui::Link{"Переглянути звіт про проблему",
                                                           [this] { app.save_report(); }}
                                        : desktop_ui::Link{"Дякуємо за відгук"});
  return true;
}

std::optional<Json> FeedbackUI::restore_reason() {
  RestoreDialog dialog(app);
  // Both the cancel button and closing the window leave `result` empty, which the caller must tell
  // apart from the empty object of a restore without a reason.
  desktop_ui::wait_closed(dialog.window);
  return dialog.result;
}

// ---- StatisticsDialog ---------------------------------------------------------

StatisticsDialog::StatisticsDialog(desktop_ui::Controller& app, bool enabled, bool first_run)
    : app_(app), parent_(app.root()), first_run_(first_run) {
  desktop_ui::Dialog frame = desktop_ui::create_dialog(
      parent_, "Статистика встановлення",
      first_run ? "Допомогти покращити встановлення?" : "Статистика встановлення", SHORT_NOTICE);
  window = frame.window;
  // The first-run question has no checkbox and `check` stays null, so only the settings branch
  // below may read it.
  if (!first_run) {
    check = new QCheckBox("Надсилати технічну статистику");
    check->setChecked(enabled);
    frame.layout->addWidget(check, 0, Qt::AlignLeft);
    frame.layout->addSpacing(12);
  }
  details = new QFrame;
  auto* details_layout = new QVBoxLayout(details);
  details_layout->setContentsMargins(0, 0, 0, 12);
  QLabel* notice = make_label(desktop_feedback::NOTICE, Role::muted);
  desktop_ui::set_wrap(notice, 472);
  details_layout->addWidget(notice);
  // Hidden before the dialog is fitted, so the first size leaves the details out. toggle_details()
  // reads this same flag.
  details->hide();
  frame.layout->addWidget(details);

  toggle = make_button(DETAILS_CLOSED, Role::quiet);
  set_command(app_, toggle, [this] { toggle_details(); });
  frame.layout->addWidget(toggle, 0, Qt::AlignLeft);

  if (first_run) {
    confirm = make_button("Дозволити", Role::primary);
    set_command(app_, confirm, [this] { finish(true); });
    dismiss = make_button("Не надсилати", Role::quiet);
    // A refusal is a choice and sets `result` to false, whereas the settings' cancel button below
    // leaves it empty and so changes nothing.
    set_command(app_, dismiss, [this] { finish(false); });
  } else {
    confirm = make_button("Зберегти", Role::primary);
    set_command(app_, confirm, [this] { finish(check->isChecked()); });
    dismiss = make_button("Скасувати", Role::quiet);
    set_command(app_, dismiss, [this] { close_window(window); });
  }
  // Enter confirms: "Дозволити" or "Зберегти".
  confirm->setDefault(true);
  add_action_row(frame, dismiss, confirm, 20);
  desktop_ui::fit_dialog(window, parent_);
}

StatisticsDialog::~StatisticsDialog() {
  // Does nothing if the window is already gone, since the QPointer is then null.
  delete window;
}

void StatisticsDialog::toggle_details() {
  // isHidden() tells the frame's own state; isVisible() would also be false whenever the dialog
  // itself is not shown.
  const bool open = details->isHidden();
  details->setVisible(open);
  toggle->setText(q(open ? DETAILS_OPEN : DETAILS_CLOSED));
  desktop_ui::fit_dialog(window, parent_);
}

void StatisticsDialog::finish(bool enabled) {
  // Set before closing, because closing ends the caller's wait and the value is read next.
  result = enabled;
  close_window(window);
}

// ---- FeedbackDialog -------------------------------------------------------------

FeedbackDialog::FeedbackDialog(FeedbackUI& feedback) : feedback_(feedback) {
  QWidget* parent = feedback.app.root();
  desktop_ui::Dialog frame =
      desktop_ui::create_dialog(parent, "Відгук про переклад", "Український інтерфейс працює?",
                                "Відповідайте після запуску SOLIDWORKS. Відгук необов’язковий.");
  window = frame.window;
  answers = new QButtonGroup(window);
  for (std::size_t index = 0; index < ANSWER_LABELS.size(); ++index) {
    auto* button = new QRadioButton(q(ANSWER_LABELS[index]));
    // The explicit id is the index into ANSWERS: choosing the second button makes submit() send
    // ANSWERS[1]. Ids assigned by Qt would be negative and fail the range check there.
    answers->addButton(button, static_cast<int>(index));
    frame.layout->addWidget(button, 0, Qt::AlignLeft);
  }
  // This label first tells what will be sent; submit() later replaces that text with its error
  // messages.
  status = make_label("Надішлемо відповідь і версії на " + online_packs::SITE_HOST +
                          ". Без інтернету вона чекатиме наступного запуску.",
                      Role::muted, 16, 0);
  desktop_ui::set_wrap(status, 472);
  frame.layout->addWidget(status);
  send = make_button("Надіслати відгук", Role::primary);
  set_command(feedback_.app, send, [this] { submit(); });
  later = make_button("Не зараз", Role::quiet);
  // Leaves the operation and the link untouched, so the question can be opened again.
  set_command(feedback_.app, later, [this] { close_window(window); });
  send->setDefault(true);
  add_action_row(frame, later, send, 20);
  desktop_ui::fit_dialog(window, parent);
}

FeedbackDialog::~FeedbackDialog() {
  delete window;
}

void FeedbackDialog::submit() {
  // -1 when no button is checked, as when the dialog opens.
  const int chosen = answers->checkedId();
  if (chosen < 0 || chosen >= static_cast<int>(ANSWERS.size())) {
    status->setText("Виберіть один із варіантів.");
    return;
  }
  if (feedback_.answer(ANSWERS[static_cast<std::size_t>(chosen)])) {
    close_window(window);
  } else {
    status->setText("Не вдалося зберегти відповідь. Спробуйте ще раз.");
  }
}

// ---- RestoreDialog ----------------------------------------------------------------

RestoreDialog::RestoreDialog(desktop_ui::Controller& app) : app_(app), parent_(app.root()) {
  desktop_ui::Dialog frame = desktop_ui::create_dialog(
      parent_, "Відновити оригінальну мову", "Повернути оригінальну мову?",
      "Застосунок поверне збережені мовні файли. Перед цим закрийте SOLIDWORKS.", RESTORE_WIDTH);
  window = frame.window;
  frame.layout->addWidget(make_label("Причина — за бажанням", std::nullopt, 0, 6), 0,
                          Qt::AlignLeft);
  reason = new QComboBox;
  // This entry shifts the list by one: item 1 is REASONS[0]. update_reason() and submit() both
  // count on index 0 meaning no reason.
  reason->addItem(q(NO_REASON));
  for (const auto& [key, label] : REASONS) reason->addItem(q(label));
  reason->setCurrentIndex(0);
  // activated is emitted for the user's choice only. Code that sets the index itself must call
  // update_reason() to bring the rest of the dialog into line.
  QObject::connect(reason, &QComboBox::activated, reason,
                   [this](int) { app_.guarded([this] { update_reason(); }); });
  frame.layout->addWidget(reason);

  extra = new QFrame;
  auto* extra_layout = new QVBoxLayout(extra);
  extra_layout->setContentsMargins(0, 0, 0, 0);
  extra_layout->setSpacing(0);
  extra_layout->addWidget(make_label("Коментар — до 1000 символів", std::nullopt, 14, 6), 0,
                          Qt::AlignLeft);
  comment = desktop_ui::make_text_box(QFont("Segoe UI", 10), 50, 3);
  comment->setStyleSheet("QPlainTextEdit { border: 1px solid #7f8b9b; }");
  comment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  extra_layout->addWidget(comment);
  // Placed inside `extra`, so the notice about sending appears together with the comment box once
  // a reason is chosen.
  QLabel* privacy = make_label(
      "Надішлемо причину, коментар, версії та результат відновлення на " + online_packs::SITE_HOST +
          ". Не додавайте конфіденційних даних. Без інтернету відповідь чекатиме "
          "наступного запуску.",
      Role::muted, 10, 0);
  desktop_ui::set_wrap(privacy, 512);
  extra_layout->addWidget(privacy);
  extra->hide();
  frame.layout->addWidget(extra);

  status = make_label("", Role::muted, 12, 0);
  desktop_ui::set_wrap(status, 512);
  status->hide();
  frame.layout->addWidget(status);

  confirm = make_button(RESTORE_PLAIN, Role::primary);
  set_command(app_, confirm, [this] { submit(); });
  cancel = make_button("Скасувати", Role::quiet);
  set_command(app_, cancel, [this] { close_window(window); });
  add_action_row(frame, cancel, confirm, 22);
  desktop_ui::fit_dialog(window, parent_, RESTORE_WIDTH);
}

RestoreDialog::~RestoreDialog() {
  delete window;
}

void RestoreDialog::update_reason() {
  const bool plain = reason->currentIndex() == 0;
  extra->setVisible(!plain);
  // The length error no longer applies once no comment will be sent. Text already typed stays in
  // the hidden box and returns with the next reason.
  if (plain) status->hide();
  confirm->setText(q(plain ? RESTORE_PLAIN : RESTORE_WITH_REASON));
  desktop_ui::fit_dialog(window, parent_, RESTORE_WIDTH);
}

void RestoreDialog::submit() {
  const int index = reason->currentIndex();
  if (index == 0) {
    finish(Json::object());
    return;
  }
  // The upper bound is inclusive because the reasons start at 1: with four of them, 1 to 4 are
  // valid. An index of -1, an empty selection, is dropped here too.
  if (index < 1 || index > static_cast<int>(REASONS.size())) return;
  const std::string text = comment->toPlainText().trimmed().toStdString();
  // Counted in code points, not in UTF-8 bytes: a comment of 600 Cyrillic letters counts as 600
  // although it takes 1200 bytes. Surrounding whitespace is already trimmed, and an empty comment
  // passes.
  if (olva::text::code_point_count(text) > MAX_COMMENT) {
    status->setText(q(COMMENT_TOO_LONG));
    status->show();
    desktop_ui::fit_dialog(window, parent_, RESTORE_WIDTH);
    return;
  }
  finish(Json{{"reason", REASONS[static_cast<std::size_t>(index - 1)].first}, {"comment", text}});
}

void RestoreDialog::finish(Json result_record) {
  result = std::move(result_record);
  close_window(window);
}

}  // namespace olva::desktop_feedback_ui
