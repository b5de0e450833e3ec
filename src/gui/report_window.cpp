/*
 * Builds the report window and runs its two outputs, sending and saving, from a snapshot held as a
 * const member. The constructor lays out the widgets, shows the dialog and then fits it to the
 * screen. send() marks the dialog and the app busy and hands the upload to the worker queue; the
 * Outcome comes back to sent(), which ends the busy state and shows a receipt or an error. The
 * busy flag ties these parts together: it blocks a second send and makes closeEvent() refuse to
 * close, while a stored receipt rules out sending again.
 */
#include "gui/report_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "diagnostics/desktop_diagnostics.h"
#include "gui/desktop_prompts.h"

namespace olva::desktop_reports {

using desktop_ui::make_button;
using desktop_ui::make_label;

using desktop_ui::q;

std::string thousands(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string grouped;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    // A comma goes in where the digits still to come are a multiple of three: 12345 gets one at
    // index 2, with three digits left. Index 0 is exempt, so 123456 does not start with a comma.
    if (index > 0 && (digits.size() - index) % 3 == 0) grouped += ',';
    grouped += digits[index];
  }
  return grouped;
}

ReportDialog::ReportDialog(desktop_ui::Controller& app, ReportSnapshot snapshot)
    : QWidget(app.root(), Qt::Dialog),
      app_(app),
      snapshot_(std::move(snapshot)),
      sender_(this, POLL_MS, [this](std::exception_ptr error) {
        app_.guarded([error] { std::rethrow_exception(error); });
      }) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Переглянути й надіслати звіт — OLVA-ZUD");
  resize(FIRST_SIZE);
  create_widgets();
  // Qt applies a changed modality when a window is next shown, so this stands before show().
  setWindowModality(Qt::ApplicationModal);
  show();
  fit_to(desktop_ui::available_area(this));
}

void ReportDialog::fit_to(const QRect& available) {
  // A laptop's screen may be lower than the window's first size: the window
  // then takes what there is, its buttons in view, and the report scrolls.
  const QSize room = desktop_ui::room_within(this, available);
  // The minimum comes down before the resize, because Qt will not make a window smaller than its
  // minimum. With 910 × 480 of room the minimum stays 720 × 480 and 940 × 690 becomes 910 × 480.
  setMinimumSize(LEAST_SIZE.boundedTo(room));
  resize(size().boundedTo(room));
  desktop_ui::keep_within(this, available);
}

ReportDialog::~ReportDialog() {
  // A send in progress is finished, never abandoned.
  sender_.wait();
}

void ReportDialog::create_widgets() {
  auto* window_layout = new QVBoxLayout(this);
  window_layout->setContentsMargins(0, 0, 0, 0);
  auto* frame = new QFrame(this);
  window_layout->addWidget(frame);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(0);

  QLabel* heading = make_label("Повний текст звіту перед надсиланням");
  heading->setFont(QFont("Segoe UI", 15, QFont::Bold));
  layout->addWidget(heading, 0, Qt::AlignLeft);
  QLabel* introduction = make_label(
      "Нижче всі файли, які отримає розробник. Натисніть «Надіслати на сайт», коли переглянете "
      "звіт.\nСайт також записує IP-адресу з’єднання та версію застосунку.",
      std::nullopt, 6, 8);
  desktop_ui::set_wrap(introduction, 850);
  layout->addWidget(introduction);
  size_line = make_label(REPORT_URL + "\nZIP: " + thousands(snapshot_.data().size()) +
                             " байтів   SHA-256: " + snapshot_.sha256(),
                         std::nullopt, 0, 10);
  size_line->setFont(QFont("Segoe UI", 9));
  size_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
  desktop_ui::set_wrap(size_line, 850);
  layout->addWidget(size_line);

  file_choice = new QComboBox;
  // Entries are added in the order of files(), so an entry's index is also its file's index;
  // show_file() relies on that.
  for (const auto& [name, text] : snapshot_.files()) file_choice->addItem(q(name));
  QObject::connect(file_choice, &QComboBox::activated, this,
                   [this](int) { app_.guarded([this] { show_file(); }); });
  layout->addWidget(file_choice);
  layout->addSpacing(8);

  QFont fixed("Consolas", 10);
  // Where Consolas is missing, another fixed-width family stands in.
  fixed.setStyleHint(QFont::TypeWriter);
  viewer = desktop_ui::make_text_box(fixed, 60, 10);
  viewer->setReadOnly(true);
  // setReadOnly() sets the interaction flags itself, so the choice that adds keyboard selection
  // has to follow it.
  viewer->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(viewer, 1);
  file_choice->setCurrentIndex(0);
  // The activated signal reports the user's choices and not setCurrentIndex(), so the first file
  // is shown by a direct call.
  show_file();

  status = make_label("Звіт готовий до перегляду.", std::nullopt, 10, 10);
  desktop_ui::set_wrap(status, 850);
  layout->addWidget(status);

  auto* row = new QFrame;
  auto* buttons = new QHBoxLayout(row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  send_button = make_button("Надіслати на сайт");
  desktop_ui::set_command(app_, send_button, [this] { send(); });
  buttons->addWidget(send_button);
  buttons->addSpacing(10);
  save_button = make_button("Зберегти ZIP…");
  desktop_ui::set_command(app_, save_button, [this] { save(); });
  buttons->addWidget(save_button);
  buttons->addSpacing(10);
  buttons->addStretch(1);
  close_button = make_button("Закрити");
  desktop_ui::set_command(app_, close_button, [this] { close(); });
  buttons->addWidget(close_button);
  layout->addWidget(row);
}

void ReportDialog::show_file() {
  const int index = file_choice->currentIndex();
  const auto& files = snapshot_.files();
  if (index < 0 || index >= static_cast<int>(files.size())) return;
  viewer->setPlainText(q(files[static_cast<std::size_t>(index)].second));
}

void ReportDialog::send() {
  // One upload at a time, and none after a receipt. The method is public, so the disabled button
  // alone would not ensure this.
  if (busy_ || receipt_) return;
  busy_ = true;
  app_.set_busy(true);
  send_button->setEnabled(false);
  status->setText("Надсилаємо переглянутий звіт…");
  try {
    sender_.start(
        [this] {
          Outcome outcome;
          try {
            // The qualified name reaches the namespace's function; a plain send would find this
            // member instead.
            outcome.report_id = desktop_reports::send(snapshot_);
          } catch (...) {
            // The error travels inside the Outcome, so a failed upload also ends in sent(), where
            // the busy state is cleared.
            outcome.error = std::current_exception();
          }
          return outcome;
        },
        [this](const Outcome& outcome) { sent(outcome); });
  } catch (...) {
    // Without its thread nothing is sent: the windows are as they were.
    busy_ = false;
    app_.set_busy(false);
    send_button->setEnabled(true);
    status->setText("Звіт готовий до перегляду.");
    throw;
  }
}

void ReportDialog::sent(const Outcome& outcome) {
  busy_ = false;
  app_.set_busy(false);
  if (!outcome.error) {
    // The stored receipt makes send() return at once from now on, and the button stays disabled.
    receipt_ = outcome.report_id;
    send_button->setText("Надіслано");
    status->setText(q("Звіт отримано сайтом. Номер звернення: " + *receipt_));
    desktop_diagnostics::event("report.sent",
                               Json{{"report_id", *receipt_}, {"sha256", snapshot_.sha256()}});
    return;
  }
  std::string message;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const std::exception& error) {
    desktop_diagnostics::failure(error, "report.send_failed");
    message = error.what();
  } catch (...) {
    // Something thrown that is no std::exception has no text of its own, so a ValidationError
    // supplies one for the log and the status line.
    const ValidationError error("The report could not be sent");
    desktop_diagnostics::failure(error, "report.send_failed");
    message = error.what();
  }
  // A failed send leaves receipt_ empty, so the same snapshot can be sent again.
  send_button->setEnabled(true);
  status->setText(q(message));
}

void ReportDialog::save() {
  const std::optional<fs::path> path = desktop_prompts::save_file(
      this, "Зберегти переглянутий звіт", "OLVA-ZUD-report.zip", "zip", {{"ZIP-звіт", "*.zip"}});
  if (!path) return;
  try {
    files::write_atomic(*path, snapshot_.data());
  } catch (const OsError& error) {
    desktop_prompts::error(this, "Зберегти звіт", error.what());
  }
}

void ReportDialog::closeEvent(QCloseEvent* event) {
  // Covers the title bar and the close button alike, since both end in a close event. Accepting it
  // would delete the dialog while its upload still runs.
  if (busy_) {
    event->ignore();
    desktop_prompts::information(this, "Надсилання звіту", "Дочекайтеся завершення надсилання.");
    return;
  }
  event->accept();
}

}  // namespace olva::desktop_reports
