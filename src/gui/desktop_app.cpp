/*
 * Runs the main window: it finds installations, shows what can be done with the chosen one and
 * does it. Long work goes through run(), which locks the controls and hands the worker's value to
 * a member function: scan leads to scanned and inspect, inspect to inspected, and an action
 * through refreshed back to inspect. The last inspection result, with the flags for an error, a
 * finished archive and a finished restore, decides what the primary button does. Failures meet in
 * callback_error, which unlocks the window and shows them with a report. An action can also pass
 * to an elevated process.
 */
#include "gui/desktop_app.h"

#include <QAction>
#include <QAccessible>
#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QUrl>
#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "desktop/desktop_reports.h"
#include "diagnostics/desktop_diagnostics.h"
#include "gui/desktop_feedback_ui.h"
#include "gui/desktop_prompts.h"
#include "gui/report_window.h"

namespace olva::desktop_app {

namespace backend = desktop_backend;
namespace diagnostics = desktop_diagnostics;
namespace prompts = desktop_prompts;
using desktop_ui::BLUE;
using desktop_ui::has_text;
using desktop_ui::q;
using desktop_ui::text_of;

namespace {

// For keys the window cannot go on without. An absent text becomes a TypeError that names the key,
// where text_of alone would return an empty optional.
std::string required_text(const Json& record, const char* key) {
  auto value = text_of(record, key);
  if (!value) throw TypeError(std::string("Inspection result without a text ") + key);
  return *value;
}

// Routes the main window's close request to App::close while work runs;
// otherwise the window closes as asked.
class CloseFilter : public QObject {
 public:
  CloseFilter(App& app, QObject* parent) : QObject(parent), app_(app) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the event go on to the window. That covers other objects, other events,
    // and a close request while nothing runs.
    if (watched != app_.root() || event->type() != QEvent::Close || !app_.busy()) return false;
    // Ignoring the event keeps the window open, and returning true keeps Qt from handling it
    // further; App::close then tells the user to wait.
    event->ignore();
    app_.guarded([this] { app_.close(); });
    return true;
  }

 private:
  App& app_;
};

}  // namespace

// Settled when the program is built. With default_elevation it decides whether act() may hand an
// action to an elevated process or runs it in this one.
bool frozen() {
#ifdef OLVA_RELEASE_BUILD
  return true;
#else
  return false;
#endif
}

// The start function is a value in the struct, so whoever builds an App can pass another one,
// together with its own frozen flag.
Elevation default_elevation() {
  return {frozen(), [](const std::vector<std::string>& arguments) {
            return platform::run_elevated(arguments);
          }};
}

// The optional arguments describe an action handed over by another process: what to do, on which
// target, with which package file and under which operation id. requested() takes them up after
// the first inspection. A null feedback client is replaced by a default one, so feedback_ can be
// used without a check.
App::App(QWidget* root, fs::path packages_folder, std::optional<fs::path> target,
         std::optional<std::string> requested_action, std::optional<fs::path> package_file,
         std::unique_ptr<FeedbackClient> feedback, std::optional<std::string> operation_id,
         bool explicit_result, Elevation elevation)
    : packages_folder_(std::move(packages_folder)),
      explicit_target_(std::move(target)),
      requested_action_(std::move(requested_action)),
      package_file_(std::move(package_file)),
      requested_operation_id_(std::move(operation_id)),
      requested_explicit_result_(explicit_result),
      feedback_(feedback ? std::move(feedback) : std::make_unique<FeedbackClient>(VERSION)),
      root_(root),
      elevation_(std::move(elevation)),
      worker_(root, DRAIN_MS, [this](std::exception_ptr error) { callback_error(error); }) {
  root_->setWindowTitle(q(WINDOW_TITLE));
  close_filter_ = new CloseFilter(*this, root_);
  root_->installEventFilter(close_filter_);
  // The widgets must exist before scan(), which writes to them at once and locks them through
  // set_busy.
  create_widgets();
  feedback_->flush_async();
  scan();
}

App::~App() {
  // The filter holds a reference to this object, so it goes first. Waiting for the worker comes
  // next, because its jobs use members such as feedback_ and worker_ and must be over before those
  // are destroyed.
  delete close_filter_.data();
  worker_.wait();
}

desktop_reports::ReportDialog* App::report_window() const {
  return report_window_;
}

// Qt does not support exceptions that leave a slot or an event handler, so commands from the user
// interface run through here and a failure ends up on the card instead.
void App::guarded(const std::function<void()>& command) noexcept {
  try {
    command();
  } catch (...) {
    callback_error(std::current_exception());
  }
}

void App::create_widgets() {
  // build_window makes the widgets that the rest of this class writes to.
  desktop_ui::build_window(*this, VERSION);
  feedback_ui_ = std::make_unique<desktop_feedback_ui::FeedbackUI>(*this, *feedback_);
  can_restore_ = false;

  more_menu_ = new QMenu(root_);
  more_menu_->setTearOffEnabled(false);
  more_menu_->setFont(QFont("Segoe UI", 11));
  // Each entry runs its command through guarded(). The action is returned because open_menu
  // switches three of them on and off. The menu is the context of the connection, so the
  // connection ends with it.
  auto entry = [this](const std::string& text, std::function<void()> command) {
    QAction* action = more_menu_->addAction(q(text));
    QObject::connect(action, &QAction::triggered, more_menu_,
                     [this, command = std::move(command)] { guarded(command); });
    return action;
  };
  entry("Перевірити ще раз", [this] { scan(); });
  // F5 checks again, as the menu's first entry does, while no work runs.
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), root_);
  QObject::connect(refresh, &QShortcut::activated, refresh, [this] {
    guarded([this] {
      // A shortcut is not among the controls that set_controls_enabled locks, so it has to check
      // for running work itself.
      if (!busy_) scan();
    });
  });
  entry("Вибрати папку SOLIDWORKS…", [this] { browse(); });
  install_file_entry_ = entry("Установити з файлу…", [this] { choose_file(); });
  // Called without confirmation, so act() first asks for the reason.
  restore_entry_ = entry("Відновити оригінальну мову…", [this] { act("restore"); });
  more_menu_->addSeparator();
  details_entry_ = entry("Відомості про встановлення…", [this] { show_details(); });
  entry("Статистика встановлення…", [this] { feedback_ui_->settings(); });
  entry("Переглянути й надіслати звіт…", [this] { save_report(); });
  more_menu_->addSeparator();
  entry("Зв’язатися з розробником", [this] { open_contact(); });
}

void App::open_menu() {
  guarded([this] {
    if (busy_) return;
    // The entries are brought up to date here, each time the menu opens, so other code only has to
    // keep current_ and can_restore_ right.
    install_file_entry_->setEnabled(current_.has_value());
    restore_entry_->setEnabled(can_restore_);
    details_entry_->setEnabled(current_.has_value());
    QPushButton* button = widgets.menu_button;
    // Not exec(): the menu is one more window of the running event loop.
    more_menu_->popup(button->mapToGlobal(button->rect().bottomLeft()));
  });
}

void App::show_details() {
  if (!current_) return;
  const Json& result = *current_;
  const std::string version = required_text(result, "version");
  const fs::path target = files::path_from_text(required_text(result, "target"));
  // The target is a language folder two levels below the program folder, so a target X/a/b is
  // shown as X, with the separators of the platform.
  std::string text = build_label(version) + "\nЗбірка: " + version + "\nПапка: " +
                     files::path_text(target.parent_path().parent_path().make_preferred());
  const auto state = result.find("state");
  // Both package lines are optional: an installation without a package, or without one on offer,
  // simply has a shorter text.
  if (state != result.end() && state->is_object()) {
    if (auto installed = text_of(*state, "package_id")) text += "\nУстановлений пакет: " + *installed;
  }
  if (auto available = text_of(result, "package_id")) text += "\nДоступний пакет: " + *available;
  if (!online_note_.empty()) text += "\n\n" + online_note_;
  prompts::information(root_, "Відомості про встановлення", text);
}

void App::set_restore_available(bool available) {
  can_restore_ = available;
}

// Switching off here puts the saved card back. Work started by run() ends through end_busy(false)
// instead, because its result writes a new card.
void App::set_busy(bool busy) {
  if (!busy) {
    end_busy(/*restore=*/true);
    return;
  }
  desktop_ui::Widgets& w = widgets;
  // Only the change from idle to busy saves the card. A second call while busy would otherwise
  // save the waiting texts, and they would come back as the settled state.
  if (!busy_) {
    settled_ = SettledCard{w.state_label->text(), w.state_label->styleSheet(), w.primary->text(),
                           secondary(), report_archive_};
  }
  busy_ = true;
  set_controls_enabled(false);
  // Cleared only after the card was saved above; the other way round the link and the report would
  // be lost on restoring.
  report_archive_.reset();
  set_secondary(std::nullopt);
  w.state_label->setText("ВИКОНУЄМО");
  desktop_ui::set_text_colour(w.state_label, BLUE);
  w.primary->setText(q(WAIT));
  // Indeterminate until the first progress report.
  w.progress->setRange(0, 0);
  w.progress->show();
  fit_window();
}

void App::set_controls_enabled(bool enabled) {
  desktop_ui::Widgets& w = widgets;
  for (QWidget* control : {static_cast<QWidget*>(w.primary), static_cast<QWidget*>(w.menu_button),
                           static_cast<QWidget*>(w.secondary), static_cast<QWidget*>(w.choice)}) {
    control->setEnabled(enabled);
  }
}

// With restore the card returns to what it was before the work; without it the caller must write a
// new one. It may also be called while nothing runs, as callback_error does after a failed
// command: then no card is saved and only the controls are set.
void App::end_busy(bool restore) {
  busy_ = false;
  desktop_ui::Widgets& w = widgets;
  set_controls_enabled(true);
  w.progress->hide();
  // The keyboard is where the next step is.
  w.primary->setFocus();
  if (restore && settled_) {
    w.state_label->setText(settled_->state);
    w.state_label->setStyleSheet(settled_->state_style);
    w.primary->setText(settled_->primary);
    set_secondary(settled_->secondary);
    report_archive_ = settled_->report_archive;
  }
  // Dropped in both cases, so the next piece of work saves the card of its own time.
  settled_.reset();
  fit_window();
}

// Runs one piece of work and passes its value to a member function. The work gets what it needs by
// copy in its closure; success is a pointer to a member of App taking that value. An exception
// from the work does not come here but to the handler given to worker_ in the constructor.
template <class Work, class Success>
void App::run(const std::string& callback, Work work, Success success) {
  set_busy(true);
  worker_.start(
      [callback, work = std::move(work)]() mutable {
        // The name ends up in the session log: "scanned" is recorded as worker.scanned.started and
        // worker.scanned.completed.
        return diagnostics::phase("worker." + callback, work);
      },
      // The worker's outcome settles the card anew.
      [this, success](const auto& value) {
        // This must come before the success function, which may start new work: scanned() calls
        // inspect(), and ending afterwards would unlock the window while that inspection runs.
        end_busy(/*restore=*/false);
        (this->*success)(value);
      });
}

// Collecting fills the first 80 percent and every other phase the last 20. So 30 of 60 while
// collecting gives 40, and 1 of 4 in a later phase gives 85. A total of 0 is divided as 1, which
// avoids a division by zero.
void App::progress(const std::string& phase, std::size_t done, std::size_t total) {
  const double share =
      static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(total, 1));
  const double value = phase == "collect" ? 80 * share : 80 + 20 * share;
  // Setting a real range ends the indeterminate display that set_busy chose.
  widgets.progress->setRange(0, 100);
  widgets.progress->setValue(static_cast<int>(value));
}

// Everything known from the previous run is cleared first, so that a failed scan leaves no old
// result for the buttons or the menu to act on. The folder chosen by the user stays.
void App::scan() {
  error_pending_ = false;
  completed_status_.reset();
  ready_to_close_ = false;
  archive_.reset();
  current_.reset();
  widgets.title->setText("Шукаємо SOLIDWORKS…");
  widgets.description->setText("Перевіряємо встановлені версії та сумісність перекладу.");
  set_restore_available(false);
  // Folder and target are copied into the closure, so the worker does not read members while the
  // window may change them.
  run(
      "scanned",
      [folder = packages_folder_, target = explicit_target_] {
        ScanResult result;
        result.packages = backend::available_packages(folder);
        auto online_result = backend::online_packages();
        result.online = std::move(online_result.entries);
        result.note = std::move(online_result.note);
        // A folder the user chose replaces the search altogether, and the list then has exactly
        // one entry.
        if (target) {
          result.installations = {{files::path_text(*target), "SOLIDWORKS"}};
        } else {
          result.installations = backend::discover_installations();
        }
        return result;
      },
      &App::scanned);
}

void App::scanned(const ScanResult& result) {
  packages_ = result.packages;
  online_ = result.online;
  online_note_ = result.note;
  installations_ = result.installations;
  Json listed = Json::array();
  for (const auto& installation : installations_) {
    listed.push_back({{"target", installation.target}, {"label", installation.label}});
  }
  Json ids = Json::array();
  // A pack without an id is listed as null, so the log still shows how many packs there were.
  for (const auto& pack : packages_) ids.push_back(pack.manifest.value("package_id", Json()));
  diagnostics::event("scan.result", {{"installations", listed},
                                     {"packages", ids},
                                     {"online_available", online_.has_value()},
                                     {"online_note", online_note_}});

  QComboBox* choice = widgets.choice;
  choice->clear();
  for (const auto& installation : installations_) choice->addItem(q(installation.label));
  // current_ stays empty in this branch, so primary_action leads to browse(), which is what the
  // button text says.
  if (installations_.empty()) {
    current_.reset();
    choice->setPlaceholderText(q(NOT_FOUND));
    choice->hide();
    widgets.program_name->setText(q(NOT_FOUND));
    widgets.program_name->show();
    widgets.path->setText("");
    show_state("ВИБЕРІТЬ ПРОГРАМУ", AMBER, "Укажіть, де встановлено SOLIDWORKS",
               "Виберіть папку програми. Після цього застосунок перевірить наявність перекладу.",
               CHOOSE_FOLDER);
    set_footer();
    fit_window();
    return;
  }
  // One installation is shown as plain text; the list appears only when there is a choice to make.
  const bool several = installations_.size() > 1;
  choice->setVisible(several);
  widgets.program_name->setVisible(!several);
  choice->setCurrentIndex(0);
  inspect();
}

void App::inspect() {
  guarded([this] {
    error_pending_ = false;
    ready_to_close_ = false;
    const int index = widgets.choice->currentIndex();
    // An empty list has index -1, so the sign is tested before the cast. The index fits
    // installations_ because scanned() filled the list in the same order.
    if (index < 0 || static_cast<std::size_t>(index) >= installations_.size()) return;
    const std::string target = installations_[static_cast<std::size_t>(index)].target;
    // Without the old result, nothing can act on the installation chosen before while the new one
    // is being read.
    current_.reset();
    archive_.reset();
    set_restore_available(false);
    widgets.path->setText("Перевіряємо збірку та мовні файли…");
    widgets.title->setText("Перевіряємо вашу версію…");
    run(
        "inspected",
        [target, packs = packages_, entries = online_] {
          return backend::inspect_installation(files::path_from_text(target), packs, entries);
        },
        &App::inspected);
  });
}

void App::inspected(const Json& result) {
  // Stored before the checks below, so that after an error the installation is still known and the
  // primary button can inspect it again.
  current_ = result;
  diagnostics::event("inspection.result", {{"result", result}});
  const auto version = text_of(result, "version");
  if (!version) throw ValidationError("SLDWORKS.exe has no version resource");
  widgets.path->setText(q("Збірка " + *version));
  widgets.program_name->setText(q(build_label(*version)));

  const std::string action = required_text(result, "action");
  const Settled& state = settled_state(action);
  std::string description = state.description;
  const auto download = result.find("download");
  if (download != result.end() && download->is_object() &&
      (action == "install" || action == "update")) {
    // The note on the download goes before the usual description, and only when the offered step
    // would fetch the pack. A missing size counts as 0.
    description = download_note(download->value("size_bytes", std::uint64_t{0})) + description;
  }
  set_footer();
  const bool restorable = result.value("can_restore", false);
  show_state(state.label, state.colour, state.title, description, state.primary);
  set_restore_available(restorable);
  feedback_ui_->inspect(result);

  const auto status = result.find("state");
  const bool original = status != result.end() && has_text(*status, "status", "original");
  // Both signs are needed: the action reported a restore, and the new inspection really found the
  // original files. The flag set below turns the primary button into one that closes the window.
  if (completed_status_ == "restored" && original) {
    show_state("ГОТОВО", GREEN, "Оригінальну мову відновлено",
               "Можна запускати SOLIDWORKS. Український переклад можна встановити знову пізніше.",
               "Готово");
    ready_to_close_ = true;
  } else if (completed_status_ == "updated" && action == "installed") {
    widgets.title->setText("Переклад оновлено");
  }
  // The outcome is announced once; a later inspection shows the plain state again.
  completed_status_.reset();
  fit_window();
  // Last, because it may start an action at once, and set_busy then saves the card that has just
  // been completed.
  requested(result);
}

// The action a process was started with, acted on at most once: at its
// first inspection result, when that still allows it.
void App::requested(const Json& result) {
  if (!requested_action_) return;
  // Emptied as it is read, so the inspection that follows the action does not start it a second
  // time.
  const std::string wanted = *std::exchange(requested_action_, std::nullopt);
  const std::string action = required_text(result, "action");
  // The installation may have changed since the request was made, so it is compared with what the
  // inspection allows now. An install is also accepted where the pack is already installed; an
  // install from a file needs only the file.
  const bool allowed = (wanted == "install" && (action == "install" || action == "installed")) ||
                       (wanted == "update" && action == "update") ||
                       (wanted == "restore" && result.value("can_restore", false)) ||
                       (wanted == "recover" && action == "recover") ||
                       (wanted == "install-file" && package_file_.has_value());
  if (allowed) {
    // Passed as confirmed, so a restore does not ask for its reason again.
    act(wanted, true);
    return;
  }
  if (!requested_operation_id_) return;
  // The action cannot run, but the process that handed it over left its operation open. It is
  // begun under the given id and finished at once with an error, so that it gets an outcome.
  Json operation = feedback_->begin(wanted, result, requested_operation_id_);
  operation["explicit_result"] = requested_explicit_result_;
  requested_operation_id_.reset();
  requested_explicit_result_ = false;
  feedback_->finish(
      operation, std::nullopt,
      std::make_exception_ptr(ValidationError("The requested action is no longer available")));
}

void App::show_state(const std::string& label, std::string_view colour, const std::string& title,
                     const std::string& description, const std::string& primary) {
  widgets.state_label->setText(q(label));
  desktop_ui::set_text_colour(widgets.state_label, colour);
  widgets.title->setText(q(title));
  widgets.description->setText(q(description));
  widgets.primary->setText(q(primary));
  // A screen reader hears of the new state as a sighted user sees it.
  for (QWidget* changed : {static_cast<QWidget*>(widgets.state_label),
                           static_cast<QWidget*>(widgets.title)}) {
    QAccessibleEvent event(changed, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void App::set_footer() {
  widgets.footer_note->setText(q((online_note_.empty() ? "" : NO_SITE) + "OLVA-ZUD " + VERSION));
}

void App::fit_window() {
  fit_window(desktop_ui::available_area(root_));
}

// Sizes the window to its content within the free part of the screen. Layouts and texts are
// settled first, because the size hint read next depends on them.
void App::fit_window(const QRect& available) {
  desktop_ui::settle_layouts(root_);
  desktop_ui::resize_text(*this);
  const QSize room = desktop_ui::room_within(root_, available);
  // The content may ask for more than the minimum, but the screen has the last word: a hint of 900
  // with room for 800 gives 800.
  const int width = std::min(std::max(MIN_WIDTH, root_->sizeHint().width()), room.width());
  // The height is measured at the width the window will really have, because wrapped text needs
  // fewer lines in a wider window.
  const int height = desktop_ui::fit_height(
      root_, widgets.description_area, std::max(width, root_->width()), MIN_HEIGHT, room.height());
  root_->setMinimumSize(width, height);
  // Grows where needed, keeps a larger size set by the user, and stays within the room. From 700
  // by 500, with 640 by 560 needed and 1200 by 800 free, it becomes 700 by 560.
  const QSize size = root_->size().expandedTo({width, height}).boundedTo(room);
  if (size != root_->size()) root_->resize(size);
  // Moved only after resizing, since growing can push an edge off the screen.
  desktop_ui::keep_within(root_, available);
}

void App::browse() {
  auto folder = prompts::choose_folder(root_, "Папка встановленої SOLIDWORKS");
  if (!folder) return;
  // Kept from now on, so later scans, by F5 or from the menu, check this folder again instead of
  // searching.
  explicit_target_ = std::move(folder);
  scan();
}

void App::primary_action() {
  guarded([this] {
    // The order of these tests is the order of precedence. An error with a known installation is
    // inspected again; an error without one falls through to choosing a folder, as the button text
    // set by show_error says. A finished archive and a finished restore come before the ordinary
    // action.
    if (error_pending_ && current_) {
      inspect();
    } else if (archive_) {
      platform::show_in_folder(*archive_);
    } else if (ready_to_close_) {
      close();
    } else if (!current_) {
      browse();
    } else {
      const std::string action = required_text(*current_, "action");
      if (action == "collect" || action == "resource_mismatch") {
        start_collection();
      } else if (action == "install" || action == "update" || action == "recover") {
        act(action);
      } else if (action == "repair_needed") {
        open_contact();
      } else if (action == "installed") {
        close();
      } else {
        // An action that has no step of its own here leads to another inspection.
        inspect();
      }
    }
  });
}

void App::start_collection() {
  // Asked before anything is changed, so cancelling leaves the card as it was.
  if (!prompts::ok_cancel(root_, "Перед підготовкою файлів", SOURCE_PREPARATION_TEXT)) return;
  widgets.title->setText("Готуємо файли для відправлення…");
  widgets.description->setText(
      "Збираємо мовні ресурси та перевіряємо ZIP-архів. Це може тривати кілька хвилин.");
  run(
      "collected",
      [this, target = current_target()] {
        return backend::collect(
            files::path_from_text(target),
            [this](std::string_view phase, std::size_t done, std::size_t total) {
              // The report comes from the running job, so it is posted rather than touching the
              // widgets from there. The phase is copied into a string because a view may not
              // outlive the call.
              worker_.post([this, phase = std::string(phase), done, total] {
                progress(phase, done, total);
              });
            });
      },
      &App::collected);
}

void App::choose_file() {
  if (!current_) {
    prompts::information(root_, "Установити з файлу", "Спершу виберіть установлену SOLIDWORKS.");
    return;
  }
  auto file = prompts::open_file(root_, "Мовний пакет OLVA-ZUD",
                                 {{"Мовний пакет OLVA-ZUD", "*.olva-lang.zip"},
                                  {"ZIP-архів", "*.zip"}});
  if (!file) return;
  // Remembered and not cleared later, so elevation_arguments passes it on only for an install from
  // a file.
  package_file_ = std::move(file);
  act("install-file");
}

// Carries out one action: ask, open the operation, then either hand it to an elevated process or
// run it on the worker. From the call to begin() onwards there is an operation that must be
// finished, whichever way this ends.
void App::act(const std::string& action, bool confirmed) {
  ready_to_close_ = false;
  if (!current_) return;
  std::optional<Json> reason;
  if (action == "restore" && !confirmed) {
    auto answer = feedback_ui_->restore_reason();
    // No answer means the user cancelled. An empty answer means the restore goes on without a
    // reason.
    if (!answer) return;
    if (!answer->empty()) reason = std::move(answer);
  }
  feedback_ui_->ensure_consent();
  Json operation = feedback_->begin(action, *current_, requested_operation_id_);
  if (reason || requested_explicit_result_) operation["explicit_result"] = true;
  requested_explicit_result_ = false;
  // The id and the flag belong to the action handed over at the start. Clearing them lets the next
  // action in this window have an operation of its own.
  requested_operation_id_.reset();
  // A reason that cannot be queued does not stop the restore; the user is merely told.
  if (reason &&
      !feedback_->queue("restore.reason", operation, true,
                        {{"reason", (*reason)["reason"]}, {"comment", (*reason)["comment"]}})) {
    prompts::information(root_, "Відповідь",
                         "Не вдалося зберегти відповідь для надсилання. Відновлення продовжиться.");
  }
  const std::string target = current_target();
  diagnostics::event("action.requested", {{"action", action},
                                          {"target", target},
                                          {"elevated", diagnostics::elevated_json()}});
  // Compared with false on purpose: when the rights could not be determined the value is empty,
  // which is not equal to false, and the action runs here.
  if (elevation_.frozen && diagnostics::elevated() == false) {
    elevate(action, operation);
    return;
  }

  widgets.title->setText(q(acting_title(action)));
  widgets.description->setText(
      "Перевіряємо резервні копії та файли програми. Дочекайтеся завершення.");
  run(
      "refreshed",
      [this, action, target, operation, file = package_file_, packs = packages_, entries = online_,
       folder = packages_folder_]() mutable {
        const fs::path source = files::path_from_text(target);
        Json result;
        try {
          result = action == "install-file"
                       ? backend::install_file(source, file.value_or(fs::path()))
                       : backend::perform_action(source, action, packs, entries);
        } catch (...) {
          // The operation is closed with the failure first, and the exception is then thrown on,
          // so that the window shows it as well.
          feedback_->finish(operation, std::nullopt, std::current_exception());
          throw;
        }
        feedback_->finish(operation, result);
        // Read by inspected() after the next inspection, to tell a finished restore or update from
        // a state that was merely found. A recovery leaves it empty and so gets no special text.
        completed_status_ = action == "recover" ? std::nullopt : text_of(result, "status");
        if (action == "install" || action == "install-file" || action == "update") {
          feedback_->remember(source, operation);
        } else if (action == "restore") {
          feedback_->forget(source);
        }
        // The pack list is read anew after the action, and refreshed() puts it in place before the
        // next inspection uses it.
        return backend::available_packages(folder);
      },
      &App::refreshed);
}

// Builds the command line by which the elevated process learns its task. The first five options
// are always passed, each followed by its value; the others appear only when they apply.
std::vector<std::string> elevation_arguments(const ElevationRequest& request) {
  std::vector<std::string> arguments = {"--action",       request.action,
                                        "--target",       request.target,
                                        "--operation-id", request.operation_id,
                                        "--installer-id", request.installer_id,
                                        "--statistics",   request.statistics ? "on" : "off"};
  if (request.parent_session) {
    arguments.insert(arguments.end(), {"--parent-session", *request.parent_session});
  }
  // The package file can be left over from an earlier choice, so the action decides whether it is
  // sent.
  if (request.action == "install-file" && request.package_file) {
    arguments.insert(arguments.end(), {"--package-file", files::path_text(*request.package_file)});
  }
  if (request.explicit_result) arguments.push_back("--explicit-result");
  return arguments;
}

void App::elevate(const std::string& action, Json& operation) {
  ElevationRequest request{action, current_target(), operation.value("operation_id", ""),
                           feedback_->installer_id(), feedback_->enabled()};
  // The new process can then name this session as its parent, which links the two logs and keeps
  // this one from being pruned by the other.
  if (auto session = diagnostics::current()) request.parent_session = session->id();
  request.package_file = package_file_;
  request.explicit_result = operation.value("explicit_result", false);

  const platform::ElevatedStart started = elevation_.start(elevation_arguments(request));
  diagnostics::event("elevation.result",
                     {{"success", started.success}, {"winerror", started.winerror}});
  if (started.success) {
    // Nothing is finished here: the new process goes on under the same operation id. No work is
    // running at this point, so the close filter lets the window close.
    root_->close();
    return;
  }
  OsErrorInfo codes;
  codes.winerror = started.winerror;
  // With both codes set, error_message can classify the failure like any other system error.
  codes.errno_value = errno_for_winerror(started.winerror);
  OsError error("Windows не запустила процес із підвищеними правами (код Windows: " +
                    std::to_string(started.winerror) +
                    "). Підтвердьте запит Windows або надішліть звіт розробнику.",
                codes);
  error.phase = "elevation";
  // The last argument tells a request the user declined from one that failed.
  feedback_->finish(operation, std::nullopt, std::make_exception_ptr(error),
                    started.winerror == ELEVATION_CANCELLED);
  show_error(error);
}

void App::refreshed(const std::vector<LocalPack>& reloaded) {
  packages_ = reloaded;
  // A new inspection shows what the action really left on disk, and only then is its success
  // announced.
  inspect();
}

void App::collected(const Json& result) {
  // From now on the primary button shows this archive in its folder, until an inspection or a scan
  // clears it.
  archive_ = files::path_from_text(required_text(result, "archive"));
  show_state("АРХІВ ГОТОВИЙ", GREEN, "Архів готовий до відправлення",
             "Надішліть цей ZIP-архів розробнику для підготовки перекладу.\n\n" +
                 files::path_text(archive_->filename()),
             "Показати архів у папці");
  widgets.progress->hide();
  fit_window();
}

void App::show_error(std::exception& error) {
  // An action handed over at the start is given up after an error, so checking again does not
  // launch it unasked.
  requested_action_.reset();
  report_archive_.reset();
  // Recorded before the report is made, so that the report can contain it.
  diagnostics::failure(error, "ui.error", {{"elevated", diagnostics::elevated_json()}});
  std::string message = diagnostics::error_message(error, diagnostics::elevated());
  const auto session = diagnostics::current();
  if (session) {
    try {
      // If the report cannot be written, the original error is still shown. The second failure
      // goes to the log and adds a hint, and report_archive_ stays empty so that save_report tries
      // again.
      report_archive_ = session->auto_report();
      message += "\n\nДокладні відомості є у звіті.";
    } catch (const OsError& failed) {
      diagnostics::failure(failed, "report.failed");
      message += "\n\nУ вікні звіту виберіть доступну папку для збереження.";
    }
  }
  if (session) {
    set_secondary(desktop_ui::Link{"Переглянути звіт", [this] { save_report(); }});
  } else {
    set_secondary(std::nullopt);
  }
  // The button text depends on current_ in the same way as primary_action does after an error; the
  // two have to be changed together.
  show_state("ПОТРІБНА УВАГА", RED_BROWN, "Операцію не завершено", message,
             current_ ? "Перевірити ще раз" : CHOOSE_FOLDER);
  error_pending_ = true;
  fit_window();
}

void App::callback_error(std::exception_ptr error) noexcept {
  try {
    // The window is unlocked before the error is shown. The saved card is dropped and not
    // restored, because show_error writes a new one.
    end_busy(/*restore=*/false);
    try {
      std::rethrow_exception(error);
    } catch (std::exception& failed) {
      show_error(failed);
    } catch (...) {
      // Something that is not a standard exception has no message, so it is replaced by an error
      // that show_error can take.
      ValidationError unknown("An error of unknown kind");
      show_error(unknown);
    }
  } catch (const std::exception& unshown) {
    // The window cannot show it; the log still can.
    diagnostics::failure(unshown, "ui.error");
  } catch (...) {
  }
}

void App::save_report() {
  guarded([this] {
    const auto session = diagnostics::current();
    if (!session) return;
    try {
      // A report made when the error was shown is used again. Otherwise one is written to the
      // usual place, and if that fails the user picks another; cancelling there ends quietly.
      if (!report_archive_) {
        try {
          report_archive_ = session->auto_report();
        } catch (const OsError&) {
          auto chosen = prompts::save_file(root_, "Зберегти звіт для розробника",
                                           "OLVA-ZUD-report-" + session->id() + ".zip", "zip",
                                           {{"ZIP-звіт", "*.zip"}});
          if (!chosen) return;
          report_archive_ = session->export_report(*chosen);
        }
      }
      report_window_ = new desktop_reports::ReportDialog(
          *this, desktop_reports::ReportSnapshot::read(*report_archive_));
    } catch (const OsError& error) {
      // Handled here, so a file problem gives a message box and leaves the card alone. Other
      // exceptions go on to guarded() and do change it.
      diagnostics::failure(error, "report.failed");
      prompts::error(root_, "Звіт для розробника",
                     std::string("Не вдалося відкрити або зберегти звіт.\n\n") + error.what());
    }
  });
}

void App::close() {
  if (busy_) {
    prompts::information(root_, "Операція триває", "Дочекайтеся завершення поточної операції.");
    return;
  }
  // This sends a close event through the filter again, which lets it pass because busy_ is false.
  root_->close();
}

std::string App::current_target() const {
  // Callers check current_ beforehand, so this marks a wrong order of calls and not a mistake by
  // the user.
  if (!current_) throw ValidationError("No installation is chosen");
  return required_text(*current_, "target");
}

void App::open_contact() const {
  QDesktopServices::openUrl(QUrl(q(CONTACT)));
}

}  // namespace olva::desktop_app
