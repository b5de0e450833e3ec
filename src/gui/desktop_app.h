// The main window's controller: one card that always shows one state of the
// chosen installation, one primary button whose meaning follows that state,
// and the menu of further commands. All work (scan, inspection, action,
// collection) runs on a worker thread whose results come back to the GUI
// thread through a queue; an action that needs administrator rights is
// handed to an elevated copy of the program.
#pragma once

#include <QPointer>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/desktop_backend.h"
#include "desktop/desktop_feedback.h"
#include "gui/desktop_texts.h"
#include "gui/desktop_ui.h"
#include "gui/worker_queue.h"
#include "platform/platform.h"

class QAction;
class QMenu;
class QRect;

namespace olva::desktop_feedback_ui {
class FeedbackUI;
}
namespace olva::desktop_reports {
class ReportDialog;
}

namespace olva::desktop_app {

namespace fs = std::filesystem;
using desktop_backend::Installation;
using desktop_backend::LocalPack;
using desktop_feedback::FeedbackClient;

inline constexpr int DRAIN_MS = 80;
inline constexpr int MIN_WIDTH = 700;
inline constexpr int MIN_HEIGHT = 460;
// The Windows code of an elevation prompt the user declined.
inline constexpr std::uint32_t ELEVATION_CANCELLED = 1223;

// Whether this is the packaged release executable (the build setting
// OLVA_RELEASE).
bool frozen();

// How the program gets administrator rights: by a new elevated copy of
// itself, only in the packaged release build.
struct Elevation {
  bool frozen;
  std::function<platform::ElevatedStart(const std::vector<std::string>&)> start;
};
// The build's own: frozen in a release build, platform::run_elevated.
Elevation default_elevation();

// What the elevated copy is asked to do.
struct ElevationRequest {
  std::string action;
  std::string target;
  std::string operation_id;
  std::string installer_id;
  bool statistics = false;
  std::optional<std::string> parent_session = std::nullopt;
  std::optional<fs::path> package_file = std::nullopt;  // passed for install-file only
  bool explicit_result = false;
};
// The elevated copy's command line, in the options of its start-up.
std::vector<std::string> elevation_arguments(const ElevationRequest& request);

class App : public desktop_ui::Controller {
 public:
  App(QWidget* root, fs::path packages_folder, std::optional<fs::path> target = std::nullopt,
      std::optional<std::string> requested_action = std::nullopt,
      std::optional<fs::path> package_file = std::nullopt,
      std::unique_ptr<FeedbackClient> feedback = nullptr,
      std::optional<std::string> operation_id = std::nullopt, bool explicit_result = false,
      Elevation elevation = default_elevation());
  // Waits for a running worker: a closing process finishes its work.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Commands of the window's widgets; an error escaping one of them
  // becomes the error state (callback_error).
  QWidget* root() const override { return root_; }
  void open_menu() override;
  void inspect() override;
  void primary_action() override;
  bool busy() const override { return busy_; }
  void set_busy(bool busy) override;
  std::optional<Json> current() const override { return current_; }
  void save_report() override;

  void show_details();
  void set_restore_available(bool available);
  void scan();
  // Fits the window to its content within the available area of its
  // screen, or within `available`: at least MIN_WIDTH × MIN_HEIGHT and
  // never smaller than it is, unless it is larger than the area; where the
  // content asks for more height than the area has, the card's description
  // scrolls. A shown window whose frame reaches past the area is moved back
  // into it.
  void fit_window();
  void fit_window(const QRect& available);
  void browse();
  void choose_file();
  void act(const std::string& action, bool confirmed = false);
  void elevate(const std::string& action, Json& operation);
  void show_error(std::exception& error);
  void callback_error(std::exception_ptr error) noexcept;
  void close();

  // Runs a command of the interface: what it throws goes to callback_error.
  void guarded(const std::function<void()>& command) noexcept override;

  // The collected archive while its state is shown.
  const std::optional<fs::path>& archive() const { return archive_; }
  // The report of the error shown, or of the state a sent report left.
  const std::optional<fs::path>& report_archive() const { return report_archive_; }
  // An error is shown; the primary button inspects again.
  bool error_pending() const { return error_pending_; }
  // The work is done; the primary button closes the window.
  bool ready_to_close() const { return ready_to_close_; }
  // The action the process was started with, until its first inspection.
  const std::optional<std::string>& requested_action() const { return requested_action_; }
  // The report window opened last, while it is open.
  desktop_reports::ReportDialog* report_window() const;

 private:
  // What a busy period that settles nothing (a report being sent) puts
  // back: the card as its last settled state left it.
  struct SettledCard {
    QString state;
    QString state_style;
    QString primary;
    std::optional<desktop_ui::Link> secondary;
    std::optional<fs::path> report_archive;
  };
  // Ends a busy period; `restore` puts the settled card back, for a period
  // whose end brings no state of its own.
  void end_busy(bool restore);
  // The card's controls and the menu button, all at once.
  void set_controls_enabled(bool enabled);

  struct ScanResult {
    std::vector<LocalPack> packages;
    std::optional<std::vector<Json>> online;
    std::string note;
    std::vector<Installation> installations;
  };

  void create_widgets();
  // Starts `work` on the worker thread in the phase "worker.<callback>";
  // its value reaches `success` on the GUI thread.
  template <class Work, class Success>
  void run(const std::string& callback, Work work, Success success);
  void progress(const std::string& phase, std::size_t done, std::size_t total);

  void scanned(const ScanResult& result);
  void inspected(const Json& result);
  void refreshed(const std::vector<LocalPack>& reloaded);
  void collected(const Json& result);
  void start_collection();
  void requested(const Json& result);

  void show_state(const std::string& label, std::string_view colour, const std::string& title,
                  const std::string& description, const std::string& primary);
  void set_footer();
  std::string current_target() const;
  void open_contact() const;

  // State, owned by the GUI thread (completed_status_: see the worker).
  fs::path packages_folder_;
  std::vector<LocalPack> packages_;
  std::vector<Installation> installations_;
  std::optional<std::vector<Json>> online_;
  std::string online_note_;
  std::optional<fs::path> archive_;
  std::optional<fs::path> report_archive_;
  bool error_pending_ = false;
  // Written by the action's worker before its result is posted, read by
  // the GUI thread after taking that result.
  std::optional<std::string> completed_status_;
  bool ready_to_close_ = false;
  bool can_restore_ = false;
  std::optional<fs::path> explicit_target_;
  std::optional<std::string> requested_action_;
  std::optional<fs::path> package_file_;
  std::optional<std::string> requested_operation_id_;
  bool requested_explicit_result_ = false;
  std::unique_ptr<FeedbackClient> feedback_;
  std::unique_ptr<desktop_feedback_ui::FeedbackUI> feedback_ui_;
  QMenu* more_menu_ = nullptr;
  // The menu's entries whose availability changes, as open_menu sets it.
  QAction* install_file_entry_ = nullptr;
  QAction* restore_entry_ = nullptr;
  QAction* details_entry_ = nullptr;
  QPointer<desktop_reports::ReportDialog> report_window_;
  std::optional<SettledCard> settled_;

  QWidget* root_;
  Elevation elevation_;
  bool busy_ = false;
  std::optional<Json> current_;
  QPointer<QObject> close_filter_;
  // Last: ended first, while all that its work uses still stands.
  desktop_ui::WorkerQueue worker_;
};

}  // namespace olva::desktop_app
