// Ends its process the way the desktop application ends, by returning from
// main without waiting for the detached statistics sender, while that sender
// is working through a full outbox. A sender that uses anything the exit
// destroys then crashes or draws a sanitizer report.
//
//   olva_exit_during_flush FEEDBACK_FOLDER EVENT_URL
//
// The site's CA comes from SSL_CERT_FILE. Exit status 0 when main returned
// with the sender under way; 3 when it never got going, 4 when the outbox
// could not be filled.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/errors.h"
#include "base/hashing.h"
#include "base/json.h"
#include "desktop/desktop_feedback.h"

namespace feedback = olva::desktop_feedback;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t WAITING = 50;

// Keeps the process alive for a moment after its exit handlers and static
// destructors have run, as a slow exit would, so that the sender, still
// sending meanwhile, is caught using anything they destroyed.
__attribute__((destructor)) void linger() {
  std::this_thread::sleep_for(300ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: olva_exit_during_flush FEEDBACK_FOLDER EVENT_URL\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  feedback::set_event_url_for_tests(argv[2]);
  {
    // Queued while the site cannot be reached, so that they all wait.
    feedback::FeedbackClient offline("0.3.5", folder, std::nullopt, true, [](const olva::Json&) {
      throw olva::OsError("Could not resolve host");
    });
    for (std::size_t i = 0; i < WAITING; ++i) {
      const olva::Json operation = {{"installer_id", offline.installer_id()},
                                    {"operation_id", olva::Uuid::v4().str()},
                                    {"action", "install"},
                                    {"sw_version", "32.5.0.48"},
                                    {"package_id", nullptr}};
      if (!offline.queue("operation.started", operation)) return 4;
    }
    if (!offline.wait_for_sender(10s)) return 4;
  }

  feedback::FeedbackClient client("0.3.5", folder, std::nullopt, true);
  client.flush_async();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (client.pending().size() == WAITING) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(1ms);
  }
  return 0;
}
