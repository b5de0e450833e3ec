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
#include <QLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/version.h"
#include "desktop/desktop_reports.h"
#include "desktop/online_packs.h"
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

const std::string VERSION = olva::VERSION;
const std::string WINDOW_TITLE = "OLVA-ZUD — українська мова для SOLIDWORKS";
const std::string SOURCE_PREPARATION_TEXT =
    "Перед підготовкою архіву ввімкніть англійський інтерфейс SOLIDWORKS: Tools → Options → "
    "System Options → General → Use English language menus. Перезапустіть SOLIDWORKS. Якщо "
    "English відсутня, додайте її через інсталятор SOLIDWORKS.";
const std::string MISSING_TITLE = "Переклад для цієї збірки не знайдено";
const std::string MISSING_TEXT =
    "Можна підготувати мовні файли для розробника. Вони допоможуть створити переклад саме для "
    "вашої збірки.";
const std::string CONTACT = "https://" OLVA_SITE_HOST "/contact";

namespace {

constexpr std::string_view GREEN = "#19814d";
constexpr std::string_view AMBER = "#996017";
constexpr std::string_view RED_BROWN = "#a64e30";

const std::string WAIT = "Зачекайте…";
const std::string CHOOSE_FOLDER = "Вибрати папку SOLIDWORKS";
const std::string NOT_FOUND = "SOLIDWORKS не знайдено";
const std::string NO_SITE = "Немає зв’язку із сайтом · ";

// The settled state that an inspection's action shows.
struct Settled {
  std::string label;
  std::string_view colour;
  std::string title;
  std::string description;
  std::string primary;
};

const Settled INSTALLED{"ГОТОВО", GREEN, "Українська мова встановлена",
                        "Запустіть SOLIDWORKS, щоб працювати українською.\nОригінальну мову "
                        "можна повернути через меню «Додатково».",
                        "Готово"};

const Settled& settled_state(const std::string& action) {
  static const std::vector<std::pair<std::string, Settled>> states = {
      {"collect",
       {"ПОТРІБЕН ПЕРЕКЛАД", AMBER, MISSING_TITLE, MISSING_TEXT,
        "Підготувати файли для відправлення"}},
      {"install",
       {"МОЖНА ВСТАНОВИТИ", BLUE, "Український переклад доступний",
        "Збережіть роботу й закрийте SOLIDWORKS.\nМи збережемо оригінальні файли та встановимо "
        "переклад.",
        "Установити українську"}},
      {"installed", INSTALLED},
      {"update",
       {"Є ОНОВЛЕННЯ", BLUE, "Доступне оновлення перекладу",
        "Збережіть роботу й закрийте SOLIDWORKS.\nОновимо переклад, зберігши оригінальні файли.",
        "Оновити"}},
      {"recover",
       {"ПОТРІБНЕ ВІДНОВЛЕННЯ", AMBER, "Потрібно завершити відновлення",
        "Попередню операцію було перервано. Збережіть роботу й закрийте SOLIDWORKS, щоб "
        "застосунок завершив відновлення.",
        "Завершити відновлення"}},
      {"repair_needed",
       {"ПОТРІБНА ДОПОМОГА", AMBER, "Потрібна перевірка файлів",
        "Мовні файли або резервні копії змінилися.\nЗверніться до розробника, щоб безпечно "
        "продовжити.",
        "Зв’язатися з розробником"}},
      {"resource_mismatch",
       {"ПОТРІБНА ПЕРЕВІРКА", AMBER, "Файли цієї інсталяції відрізняються",
        "Наявний пакет не підходить до цих мовних файлів.\nПідготуйте файли для перевірки "
        "розробником.",
        "Підготувати файли для відправлення"}},
  };
  for (const auto& [name, state] : states) {
    if (name == action) return state;
  }
  throw ValidationError("Unknown inspection action: " + action);
}

std::string acting_title(const std::string& action) {
  if (action == "install" || action == "install-file") return "Установлюємо українську…";
  if (action == "update") return "Оновлюємо переклад…";
  return "Відновлюємо файли…";
}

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
    if (watched != app_.root() || event->type() != QEvent::Close || !app_.busy()) return false;
    event->ignore();
    app_.guarded([this] { app_.close(); });
    return true;
  }

 private:
  App& app_;
};

}  // namespace

std::string build_label(const std::string& version) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 3) {
    const std::size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  unsigned major = 0;
  const auto [end, error] =
      std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major);
  if (parts.size() < 3 || parts[0].empty() || error != std::errc() ||
      end != parts[0].data() + parts[0].size()) {
    throw ValidationError("Not a SOLIDWORKS build version: " + version);
  }
  std::string label = "SOLIDWORKS " + std::to_string(major + 1992) + " SP" + parts[1];
  if (parts[2] != "0") label += "." + parts[2];
  return label;
}

std::string download_note(std::uint64_t size_bytes) {
  constexpr std::uint64_t MIB = 1048576;
  // In tenths of a MiB, rounded to the nearest with a tie to the even one.
  const std::uint64_t rest = (size_bytes % MIB) * 10;
  std::uint64_t tenths = size_bytes / MIB * 10 + rest / MIB;
  const std::uint64_t remainder = rest % MIB;
  if (2 * remainder > MIB || (2 * remainder == MIB && tenths % 2 == 1)) ++tenths;
  return "Завантажимо пакет із " + online_packs::SITE_HOST + ": " + std::to_string(tenths / 10) +
         "," + std::to_string(tenths % 10) + " МБ.\n\n";
}

bool frozen() {
#ifdef OLVA_RELEASE_BUILD
  return true;
#else
  return false;
#endif
}

Elevation default_elevation() {
  return {frozen(), [](const std::vector<std::string>& arguments) {
            return platform::run_elevated(arguments);
          }};
}

App::App(QWidget* root, fs::path packages_folder_, std::optional<fs::path> target,
         std::optional<std::string> requested_action_, std::optional<fs::path> package_file_,
         std::unique_ptr<FeedbackClient> feedback_, std::optional<std::string> operation_id,
         bool explicit_result, Elevation elevation)
    : packages_folder(std::move(packages_folder_)),
      explicit_target(std::move(target)),
      requested_action(std::move(requested_action_)),
      package_file(std::move(package_file_)),
      requested_operation_id(std::move(operation_id)),
      requested_explicit_result(explicit_result),
      feedback(feedback_ ? std::move(feedback_) : std::make_unique<FeedbackClient>(VERSION)),
      root_(root),
      elevation_(std::move(elevation)),
      worker_(root, DRAIN_MS, [this](std::exception_ptr error) { callback_error(error); }) {
  root_->setWindowTitle(q(WINDOW_TITLE));
  close_filter_ = new CloseFilter(*this, root_);
  root_->installEventFilter(close_filter_);
  create_widgets();
  feedback->flush_async();
  scan();
}

App::~App() {
  delete close_filter_.data();
  worker_.wait();
}

void App::guarded(const std::function<void()>& command) noexcept {
  try {
    command();
  } catch (...) {
    callback_error(std::current_exception());
  }
}

void App::create_widgets() {
  desktop_ui::build_window(*this, VERSION);
  feedback_ui = std::make_unique<desktop_feedback_ui::FeedbackUI>(*this, *feedback);
  can_restore = false;

  more_menu = new QMenu(root_);
  more_menu->setTearOffEnabled(false);
  more_menu->setFont(QFont("Segoe UI", 11));
  auto entry = [this](const std::string& text, std::function<void()> command) {
    QAction* action = more_menu->addAction(q(text));
    QObject::connect(action, &QAction::triggered, more_menu,
                     [this, command = std::move(command)] { guarded(command); });
    return action;
  };
  entry("Перевірити ще раз", [this] { scan(); });
  // F5 checks again, as the menu's first entry does, while no work runs.
  auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), root_);
  QObject::connect(refresh, &QShortcut::activated, refresh, [this] {
    guarded([this] {
      if (!busy_) scan();
    });
  });
  entry("Вибрати папку SOLIDWORKS…", [this] { browse(); });
  install_file_entry = entry("Установити з файлу…", [this] { choose_file(); });
  restore_entry = entry("Відновити оригінальну мову…", [this] { act("restore"); });
  more_menu->addSeparator();
  details_entry = entry("Відомості про встановлення…", [this] { show_details(); });
  entry("Статистика встановлення…", [this] { feedback_ui->settings(); });
  entry("Переглянути й надіслати звіт…", [this] { save_report(); });
  more_menu->addSeparator();
  entry("Зв’язатися з розробником", [this] { open_contact(); });
}

void App::open_menu() {
  guarded([this] {
    if (busy_) return;
    install_file_entry->setEnabled(current_.has_value());
    restore_entry->setEnabled(can_restore);
    details_entry->setEnabled(current_.has_value());
    QPushButton* button = widgets.menu_button;
    // Not exec(): the menu is one more window of the running event loop.
    more_menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
  });
}

void App::show_details() {
  if (!current_) return;
  const Json& result = *current_;
  const std::string version = required_text(result, "version");
  const fs::path target = files::path_from_text(required_text(result, "target"));
  std::string text = build_label(version) + "\nЗбірка: " + version + "\nПапка: " +
                     files::path_text(target.parent_path().parent_path().make_preferred());
  const auto state = result.find("state");
  if (state != result.end() && state->is_object()) {
    if (auto installed = text_of(*state, "package_id")) text += "\nУстановлений пакет: " + *installed;
  }
  if (auto available = text_of(result, "package_id")) text += "\nДоступний пакет: " + *available;
  if (!online_note.empty()) text += "\n\n" + online_note;
  prompts::information(root_, "Відомості про встановлення", text);
}

void App::set_restore_available(bool available) {
  can_restore = available;
}

void App::set_busy(bool busy) {
  if (!busy) {
    end_busy(/*restore=*/true);
    return;
  }
  desktop_ui::Widgets& w = widgets;
  if (!busy_) {
    settled_ = SettledCard{w.state_label->text(), w.state_label->styleSheet(), w.primary->text(),
                           secondary(), report_archive};
  }
  busy_ = true;
  set_controls_enabled(false);
  report_archive.reset();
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
    report_archive = settled_->report_archive;
  }
  settled_.reset();
  fit_window();
}

template <class Work, class Success>
void App::run(const std::string& callback, Work work, Success success) {
  set_busy(true);
  worker_.start(
      [callback, work = std::move(work)]() mutable {
        return diagnostics::phase("worker." + callback, work);
      },
      // The worker's outcome settles the card anew.
      [this, success](const auto& value) {
        end_busy(/*restore=*/false);
        (this->*success)(value);
      });
}

void App::progress(const std::string& phase, std::size_t done, std::size_t total) {
  const double share =
      static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(total, 1));
  const double value = phase == "collect" ? 80 * share : 80 + 20 * share;
  widgets.progress->setRange(0, 100);
  widgets.progress->setValue(static_cast<int>(value));
}

void App::scan() {
  error_pending = false;
  completed_status.reset();
  ready_to_close = false;
  archive.reset();
  current_.reset();
  widgets.title->setText("Шукаємо SOLIDWORKS…");
  widgets.description->setText("Перевіряємо встановлені версії та сумісність перекладу.");
  set_restore_available(false);
  run(
      "scanned",
      [folder = packages_folder, target = explicit_target] {
        ScanResult result;
        result.packages = backend::available_packages(folder);
        auto online_result = backend::online_packages();
        result.online = std::move(online_result.entries);
        result.note = std::move(online_result.note);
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
  packages = result.packages;
  online = result.online;
  online_note = result.note;
  installations = result.installations;
  Json listed = Json::array();
  for (const auto& installation : installations) {
    listed.push_back({{"target", installation.target}, {"label", installation.label}});
  }
  Json ids = Json::array();
  for (const auto& pack : packages) ids.push_back(pack.manifest.value("package_id", Json()));
  diagnostics::event("scan.result", {{"installations", listed},
                                     {"packages", ids},
                                     {"online_available", online.has_value()},
                                     {"online_note", online_note}});

  QComboBox* choice = widgets.choice;
  choice->clear();
  for (const auto& installation : installations) choice->addItem(q(installation.label));
  if (installations.empty()) {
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
  const bool several = installations.size() > 1;
  choice->setVisible(several);
  widgets.program_name->setVisible(!several);
  choice->setCurrentIndex(0);
  inspect();
}

void App::inspect() {
  guarded([this] {
    error_pending = false;
    ready_to_close = false;
    const int index = widgets.choice->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= installations.size()) return;
    const std::string target = installations[static_cast<std::size_t>(index)].target;
    current_.reset();
    archive.reset();
    set_restore_available(false);
    widgets.path->setText("Перевіряємо збірку та мовні файли…");
    widgets.title->setText("Перевіряємо вашу версію…");
    run(
        "inspected",
        [target, packs = packages, entries = online] {
          return backend::inspect_installation(files::path_from_text(target), packs, entries);
        },
        &App::inspected);
  });
}

void App::inspected(const Json& result) {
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
    description = download_note(download->value("size_bytes", std::uint64_t{0})) + description;
  }
  set_footer();
  const bool restorable = result.value("can_restore", false);
  show_state(state.label, state.colour, state.title, description, state.primary);
  set_restore_available(restorable);
  feedback_ui->inspect(result);

  const auto status = result.find("state");
  const bool original = status != result.end() && has_text(*status, "status", "original");
  if (completed_status == "restored" && original) {
    show_state("ГОТОВО", GREEN, "Оригінальну мову відновлено",
               "Можна запускати SOLIDWORKS. Український переклад можна встановити знову пізніше.",
               "Готово");
    ready_to_close = true;
  } else if (completed_status == "updated" && action == "installed") {
    widgets.title->setText("Переклад оновлено");
  }
  completed_status.reset();
  fit_window();
  requested(result);
}

// The action a process was started with, acted on at most once: at its
// first inspection result, when that still allows it.
void App::requested(const Json& result) {
  if (!requested_action) return;
  const std::string wanted = *std::exchange(requested_action, std::nullopt);
  const std::string action = required_text(result, "action");
  const bool allowed = (wanted == "install" && (action == "install" || action == "installed")) ||
                       (wanted == "update" && action == "update") ||
                       (wanted == "restore" && result.value("can_restore", false)) ||
                       (wanted == "recover" && action == "recover") ||
                       (wanted == "install-file" && package_file.has_value());
  if (allowed) {
    act(wanted, true);
    return;
  }
  if (!requested_operation_id) return;
  Json operation = feedback->begin(wanted, result, requested_operation_id);
  operation["explicit_result"] = requested_explicit_result;
  requested_operation_id.reset();
  requested_explicit_result = false;
  feedback->finish(operation, std::nullopt,
                   std::make_exception_ptr(
                       ValidationError("The requested action is no longer available")));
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
  widgets.footer_note->setText(q((online_note.empty() ? "" : NO_SITE) + "OLVA-ZUD " + VERSION));
}

void App::fit_window() {
  QLayout* layout = root_->layout();
  desktop_ui::settle_layouts(root_);
  desktop_ui::resize_text(*this);
  desktop_ui::settle_layouts(root_);
  const int width = std::max(MIN_WIDTH, root_->sizeHint().width());
  const int asked_height = layout && layout->hasHeightForWidth()
                               ? layout->totalHeightForWidth(std::max(width, root_->width()))
                               : root_->sizeHint().height();
  const int height = std::max(MIN_HEIGHT, asked_height);
  root_->setMinimumSize(width, height);
  if (root_->width() < width || root_->height() < height) {
    root_->resize(std::max(width, root_->width()), std::max(height, root_->height()));
  }
}

void App::browse() {
  auto folder = prompts::choose_folder(root_, "Папка встановленої SOLIDWORKS");
  if (!folder) return;
  explicit_target = std::move(folder);
  scan();
}

void App::primary_action() {
  guarded([this] {
    if (error_pending && current_) {
      inspect();
    } else if (archive) {
      platform::show_in_folder(*archive);
    } else if (ready_to_close) {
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
        inspect();
      }
    }
  });
}

void App::start_collection() {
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
  package_file = std::move(file);
  act("install-file");
}

void App::act(const std::string& action, bool confirmed) {
  ready_to_close = false;
  if (!current_) return;
  std::optional<Json> reason;
  if (action == "restore" && !confirmed) {
    auto answer = feedback_ui->restore_reason();
    if (!answer) return;
    if (!answer->empty()) reason = std::move(answer);
  }
  feedback_ui->ensure_consent();
  Json operation = feedback->begin(action, *current_, requested_operation_id);
  if (reason || requested_explicit_result) operation["explicit_result"] = true;
  requested_explicit_result = false;
  requested_operation_id.reset();
  if (reason && !feedback->queue("restore.reason", operation, true,
                                 {{"reason", (*reason)["reason"]}, {"comment", (*reason)["comment"]}})) {
    prompts::information(root_, "Відповідь",
                         "Не вдалося зберегти відповідь для надсилання. Відновлення продовжиться.");
  }
  const std::string target = current_target();
  diagnostics::event("action.requested", {{"action", action},
                                          {"target", target},
                                          {"elevated", diagnostics::elevated_json()}});
  if (elevation_.frozen && diagnostics::elevated() == false) {
    elevate(action, operation);
    return;
  }

  widgets.title->setText(q(acting_title(action)));
  widgets.description->setText(
      "Перевіряємо резервні копії та файли програми. Дочекайтеся завершення.");
  run(
      "refreshed",
      [this, action, target, operation, file = package_file, packs = packages, entries = online,
       folder = packages_folder]() mutable {
        const fs::path source = files::path_from_text(target);
        Json result;
        try {
          result = action == "install-file"
                       ? backend::install_file(source, file.value_or(fs::path()))
                       : backend::perform_action(source, action, packs, entries);
        } catch (...) {
          feedback->finish(operation, std::nullopt, std::current_exception());
          throw;
        }
        feedback->finish(operation, result);
        completed_status = action == "recover" ? std::nullopt : text_of(result, "status");
        if (action == "install" || action == "install-file" || action == "update") {
          feedback->remember(source, operation);
        } else if (action == "restore") {
          feedback->forget(source);
        }
        return backend::available_packages(folder);
      },
      &App::refreshed);
}

std::vector<std::string> elevation_arguments(const ElevationRequest& request) {
  std::vector<std::string> arguments = {"--action",       request.action,
                                        "--target",       request.target,
                                        "--operation-id", request.operation_id,
                                        "--installer-id", request.installer_id,
                                        "--statistics",   request.statistics ? "on" : "off"};
  if (request.parent_session) {
    arguments.insert(arguments.end(), {"--parent-session", *request.parent_session});
  }
  if (request.action == "install-file" && request.package_file) {
    arguments.insert(arguments.end(), {"--package-file", files::path_text(*request.package_file)});
  }
  if (request.explicit_result) arguments.push_back("--explicit-result");
  return arguments;
}

void App::elevate(const std::string& action, Json& operation) {
  ElevationRequest request{action, current_target(), operation.value("operation_id", ""),
                           feedback->installer_id(), feedback->enabled()};
  if (auto session = diagnostics::current()) request.parent_session = session->id();
  request.package_file = package_file;
  request.explicit_result = operation.value("explicit_result", false);

  const platform::ElevatedStart started = elevation_.start(elevation_arguments(request));
  diagnostics::event("elevation.result",
                     {{"success", started.success}, {"winerror", started.winerror}});
  if (started.success) {
    root_->close();
    return;
  }
  OsErrorInfo codes;
  codes.winerror = started.winerror;
  codes.errno_value = errno_for_winerror(started.winerror);
  OsError error("Windows не запустила процес із підвищеними правами (код Windows: " +
                    std::to_string(started.winerror) +
                    "). Підтвердьте запит Windows або надішліть звіт розробнику.",
                codes);
  error.phase = "elevation";
  feedback->finish(operation, std::nullopt, std::make_exception_ptr(error),
                   started.winerror == ELEVATION_CANCELLED);
  show_error(error);
}

void App::refreshed(const std::vector<LocalPack>& reloaded) {
  packages = reloaded;
  inspect();
}

void App::collected(const Json& result) {
  archive = files::path_from_text(required_text(result, "archive"));
  show_state("АРХІВ ГОТОВИЙ", GREEN, "Архів готовий до відправлення",
             "Надішліть цей ZIP-архів розробнику для підготовки перекладу.\n\n" +
                 files::path_text(archive->filename()),
             "Показати архів у папці");
  widgets.progress->hide();
  fit_window();
}

void App::show_error(std::exception& error) {
  requested_action.reset();
  report_archive.reset();
  diagnostics::failure(error, "ui.error", {{"elevated", diagnostics::elevated_json()}});
  std::string message = diagnostics::error_message(error, diagnostics::elevated());
  const auto session = diagnostics::current();
  if (session) {
    try {
      report_archive = session->auto_report();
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
  show_state("ПОТРІБНА УВАГА", RED_BROWN, "Операцію не завершено", message,
             current_ ? "Перевірити ще раз" : CHOOSE_FOLDER);
  error_pending = true;
  fit_window();
}

void App::callback_error(std::exception_ptr error) noexcept {
  try {
    end_busy(/*restore=*/false);
    try {
      std::rethrow_exception(error);
    } catch (std::exception& failed) {
      show_error(failed);
    } catch (...) {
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
      if (!report_archive) {
        try {
          report_archive = session->auto_report();
        } catch (const OsError&) {
          auto chosen = prompts::save_file(root_, "Зберегти звіт для розробника",
                                           "OLVA-ZUD-report-" + session->id() + ".zip", "zip",
                                           {{"ZIP-звіт", "*.zip"}});
          if (!chosen) return;
          report_archive = session->export_report(*chosen);
        }
      }
      report_window = new desktop_reports::ReportDialog(
          *this, desktop_reports::ReportSnapshot::read(*report_archive));
    } catch (const OsError& error) {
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
  root_->close();
}

std::string App::current_target() const {
  if (!current_) throw ValidationError("No installation is chosen");
  return required_text(*current_, "target");
}

void App::open_contact() const {
  QDesktopServices::openUrl(QUrl(q(CONTACT)));
}

}  // namespace olva::desktop_app
