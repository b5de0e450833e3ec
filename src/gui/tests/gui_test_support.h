// What the GUI tests share: a main window host that records what the
// windows ask of it, and a way to act on a modal dialog while the code under
// test waits for it.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/desktop_reports.h"
#include "gui/desktop_ui.h"
#include "support/fake_site.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace olva::test {

class TestHost : public desktop_ui::Controller {
 public:
  explicit TestHost(bool shown = true) : window_(std::make_unique<QWidget>()) {
    desktop_ui::build_window(*this, "0.3.5");
    window_->move(200, 150);
    if (shown) window_->show();
  }

  QWidget* root() const override { return window_.get(); }
  void open_menu() override { ++menus_opened; }
  void inspect() override { ++inspections; }
  void primary_action() override { ++primary_actions; }
  bool busy() const override { return is_busy; }
  void set_busy(bool busy) override {
    is_busy = busy;
    busy_changes.push_back(busy);
  }
  std::optional<Json> current() const override { return inspection; }
  void save_report() override { ++reports_opened; }
  void guarded(const std::function<void()>& command) noexcept override {
    try {
      command();
    } catch (const std::exception& error) {
      guarded_failures.push_back(error.what());
    } catch (...) {
      guarded_failures.push_back("?");
    }
  }

  bool is_busy = false;
  std::vector<bool> busy_changes;
  std::optional<Json> inspection;
  int menus_opened = 0;
  int inspections = 0;
  int primary_actions = 0;
  int reports_opened = 0;
  std::vector<std::string> guarded_failures;

 private:
  std::unique_ptr<QWidget> window_;
};

// Runs `act` on the modal dialog once the code under test has opened it
// and waits for it; fails the test, and rejects the dialog, when none opens
// within five seconds, so a broken test cannot hang.
inline void when_modal(std::function<void(QDialog*)> act) {
  auto* poller = new QTimer;
  auto started = std::make_shared<QElapsedTimer>();
  started->start();
  QObject::connect(poller, &QTimer::timeout, poller, [poller, started, act] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      poller->deleteLater();
      poller->stop();
      act(dialog);
      return;
    }
    if (started->elapsed() > 5000) {
      poller->stop();
      poller->deleteLater();
      ADD_FAILURE() << "no modal dialog opened";
    }
  });
  poller->start(10);
}

// Processes events until `done` holds or `timeout_ms` passes.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The widgets that the key (Tab, or Backtab going back) takes the keyboard
// to, one press after another from the window's focus widget, until it is
// back there; twenty presses at most.
inline std::vector<QWidget*> tab_chain(QWidget* window, Qt::Key key = Qt::Key_Tab) {
  QWidget* const start = window->focusWidget();
  std::vector<QWidget*> reached;
  for (int press = 0; press < 20; ++press) {
    QWidget* focused = window->focusWidget();
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(focused ? focused : window, &event);
    reached.push_back(window->focusWidget());
    if (reached.back() == start) break;
  }
  return reached;
}

// Renders the window to <build>/screenshots/<name>.png, so that the look can
// be reviewed without a display, and checks that it is a real rendering.
inline void shoot(QWidget* window, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(OLVA_BUILD_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  window->show();
  QApplication::processEvents();
  const QImage image = window->grab().toImage();
  ASSERT_FALSE(image.isNull()) << name;
  ASSERT_GE(image.width(), 300) << name;
  const std::filesystem::path file = folder / (name + ".png");
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
}

// A report archive as the diagnostic session writes it.
inline desktop_reports::ReportSnapshot report_snapshot(const TempFolder& folder,
                                                       const std::string& log = "") {
  const Json summary{{"schema_version", 1},
                     {"product", "olva-ukr"},
                     {"session_id", "20250131T091502Z-0a1b2c3d"},
                     {"installer_version", "0.3.5"},
                     {"parent_session", nullptr},
                     {"elevated", false},
                     {"last_error", nullptr},
                     {"memory_events_dropped", 0}};
  const std::string session =
      "{\"ts\": \"2025-01-31T09:15:02.123456+00:00\", \"event\": \"session.started\"}\n" + log;
  const auto path = folder / "OLVA-ZUD-report.zip";
  write_zip(path, {{"summary.json", json::pretty(summary, {.final_line_end = false})},
                   {"session.jsonl", session},
                   {"README-UK.txt", "Це діагностичний звіт OLVA-ZUD.\n"}});
  return desktop_reports::ReportSnapshot::read(path);
}

// The report endpoint on a fake site that holds every upload until the test
// lets it through, then answers with `status` and `body`.
class HeldReportSite {
 public:
  HeldReportSite() {
    desktop_reports::set_report_base_for_tests(site_.http_url());
    site_.handle("POST", desktop_reports::REPORT_PATH,
                 [this](const httplib::Request& request, httplib::Response& response) {
                   std::unique_lock lock(mutex_);
                   ++arrived_;
                   // The site parses the multipart body into its parts.
                   std::string uploaded;
                   for (const auto& [name, part] : request.files) uploaded += part.content;
                   bodies_.push_back(uploaded);
                   changed_.notify_all();
                   changed_.wait(lock, [this] { return released_ > 0 || closing_; });
                   if (released_ > 0) --released_;
                   response.status = status_;
                   response.set_content(body_, "application/json");
                 });
  }
  ~HeldReportSite() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    desktop_reports::set_report_base_for_tests("");
  }

  // Lets one held upload through with this answer.
  void release(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    ++released_;
    changed_.notify_all();
  }
  int arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // What each upload carried: the contents of its parts.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  static std::string receipt(const std::string& id, const std::string& sha256) {
    return json::line(Json{{"report_id", id}, {"sha256", sha256}, {"status", "received"}});
  }

  FakeSite& site() { return site_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
  bool closing_ = false;
  int status_ = 201;
  std::string body_;
  std::vector<std::string> bodies_;
  // Last, so that its servers stop while the state their handler waits on lives.
  FakeSite site_;
};

}  // namespace olva::test
