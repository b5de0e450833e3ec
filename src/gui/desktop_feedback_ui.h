// Statistics and feedback in small dialogs beside the main workflow: the
// consent question on the first action, the statistics settings, the
// feedback question offered through the main window's secondary button, the
// optional reason before a restore, and the sender's 15-second trigger.
#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"
#include "desktop/desktop_feedback.h"
#include "gui/desktop_ui.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace olva::desktop_feedback_ui {

using desktop_feedback::FeedbackClient;

// The description of the statistics dialog.
extern const std::string SHORT_NOTICE;
inline constexpr int RETRY_MS = 15000;
inline constexpr int RESTORE_WIDTH = 560;

class FeedbackDialog;

class FeedbackUI {
 public:
  // Needs app.widgets.secondary; starts the sender's trigger.
  FeedbackUI(desktop_ui::Controller& app, FeedbackClient& client);
  ~FeedbackUI();
  FeedbackUI(const FeedbackUI&) = delete;
  FeedbackUI& operator=(const FeedbackUI&) = delete;

  void retry();
  // The statistics settings, unless work runs.
  void settings();
  void open_settings(bool first_run);
  // Asks for consent when it was never given and statistics can be kept.
  void ensure_consent();
  // Offers the feedback question for an installed translation whose last
  // operation is unanswered.
  void inspect(const Json& current);
  void show_feedback();
  // Queues the answer to the offered question; true when it was queued.
  bool answer(const std::string& answer);
  // Nothing: cancelled; an empty object: restore without a reason; else
  // {reason, comment}.
  std::optional<Json> restore_reason();

  desktop_ui::Controller& app;
  FeedbackClient& client;
  std::optional<Json> operation;
  std::set<std::string> deferred;
  QPointer<QTimer> timer;
  // The feedback dialog shown last.
  std::unique_ptr<FeedbackDialog> dialog;
};

class StatisticsDialog {
 public:
  // Over the main window of `app`, which runs its commands (guarded).
  StatisticsDialog(desktop_ui::Controller& app, bool enabled, bool first_run = false);
  ~StatisticsDialog();
  StatisticsDialog(const StatisticsDialog&) = delete;
  StatisticsDialog& operator=(const StatisticsDialog&) = delete;

  void toggle_details();
  void finish(bool enabled);

  // Nothing while no choice was made.
  std::optional<bool> result;
  QPointer<QDialog> window;
  QCheckBox* check = nullptr;  // settings only
  QFrame* details = nullptr;
  QPushButton* toggle = nullptr;
  QPushButton* confirm = nullptr;  // "Дозволити" / "Зберегти"
  QPushButton* dismiss = nullptr;  // "Не надсилати" / "Скасувати"

 private:
  desktop_ui::Controller& app_;
  QWidget* parent_;
  bool first_run_;
};

class FeedbackDialog {
 public:
  explicit FeedbackDialog(FeedbackUI& feedback);
  ~FeedbackDialog();
  FeedbackDialog(const FeedbackDialog&) = delete;
  FeedbackDialog& operator=(const FeedbackDialog&) = delete;

  void submit();

  QPointer<QDialog> window;
  QButtonGroup* answers = nullptr;  // ids index desktop_feedback::ANSWERS
  QLabel* status = nullptr;
  QPushButton* send = nullptr;
  QPushButton* later = nullptr;

 private:
  FeedbackUI& feedback_;
};

class RestoreDialog {
 public:
  // Over the main window of `app`, which runs its commands (guarded).
  explicit RestoreDialog(desktop_ui::Controller& app);
  ~RestoreDialog();
  RestoreDialog(const RestoreDialog&) = delete;
  RestoreDialog& operator=(const RestoreDialog&) = delete;

  void update_reason();
  void submit();
  void finish(Json result);

  std::optional<Json> result;
  QPointer<QDialog> window;
  QComboBox* reason = nullptr;
  QFrame* extra = nullptr;
  QPlainTextEdit* comment = nullptr;
  QLabel* status = nullptr;
  QPushButton* confirm = nullptr;
  QPushButton* cancel = nullptr;

 private:
  desktop_ui::Controller& app_;
  QWidget* parent_;
};

}  // namespace olva::desktop_feedback_ui
