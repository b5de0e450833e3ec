// The report window: the full text of every file of a diagnostic report,
// shown before anything is sent; sending on the user's click, on a thread
// of its own; saving the reviewed archive. It works on one immutable
// snapshot, so the bytes sent or saved are the bytes shown.
#pragma once

#include <QWidget>
#include <exception>
#include <optional>
#include <string>

#include "desktop/desktop_reports.h"
#include "gui/desktop_ui.h"
#include "gui/worker_queue.h"

class QCloseEvent;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace olva::desktop_reports {

inline constexpr int POLL_MS = 100;

// "12,345": the number with a comma between each group of three digits.
std::string thousands(std::uint64_t number);

// Opens at once over the main window and deletes itself once closed. While
// a send runs it refuses to close, and its destruction waits for the send.
class ReportDialog : public QWidget {
 public:
  ReportDialog(desktop_ui::Controller& app, ReportSnapshot snapshot);
  ~ReportDialog() override;

  // Keeps the window within `available`, the screen's free area.
  void fit_to(const QRect& available);
  void show_file();
  void send();
  void save();

  bool busy() const { return busy_; }
  const std::optional<std::string>& receipt() const { return receipt_; }
  const ReportSnapshot& snapshot() const { return snapshot_; }

  QComboBox* file_choice = nullptr;
  QPlainTextEdit* viewer = nullptr;
  QLabel* size_line = nullptr;
  QLabel* status = nullptr;
  QPushButton* send_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* close_button = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What the sender thread hands back: the report id, or the error.
  struct Outcome {
    std::string report_id;
    std::exception_ptr error;
  };

  static constexpr QSize FIRST_SIZE{940, 690};
  static constexpr QSize LEAST_SIZE{720, 480};

  void create_widgets();
  // Ends a send with its receipt or its error.
  void sent(const Outcome& outcome);

  desktop_ui::Controller& app_;
  const ReportSnapshot snapshot_;
  bool busy_ = false;
  std::optional<std::string> receipt_;
  // Last: ended first, while the snapshot that its send reads still stands.
  desktop_ui::WorkerQueue sender_;
};

}  // namespace olva::desktop_reports
