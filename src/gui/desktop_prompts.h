// Message boxes and file and folder choosers. Every window asks through
// these, so that a test can answer in the user's place instead of a modal
// prompt waiting for a click.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace olva::desktop_prompts {

namespace fs = std::filesystem;

enum class Kind { information, error, ok_cancel, open_file, save_file, folder };

// One type of a file chooser: "ZIP-звіт" for "*.zip".
struct FileType {
  std::string label;
  std::string pattern;
  bool operator==(const FileType&) const = default;
};

// A prompt as it was asked.
struct Prompt {
  Kind kind = Kind::information;
  std::string title = {};
  std::string text = {};  // of a message box
  std::string proposed_name = {};
  std::string default_suffix = {};  // without the dot
  std::vector<FileType> types = {};
};

void information(QWidget* parent, const std::string& title, const std::string& text);
void error(QWidget* parent, const std::string& title, const std::string& text);
// True for OK, false for Cancel or a closed box.
bool ok_cancel(QWidget* parent, const std::string& title, const std::string& text);
// The chosen file or folder; nothing when the user cancelled.
std::optional<fs::path> open_file(QWidget* parent, const std::string& title,
                                  const std::vector<FileType>& types);
std::optional<fs::path> save_file(QWidget* parent, const std::string& title,
                                  const std::string& proposed_name,
                                  const std::string& default_suffix,
                                  const std::vector<FileType>& types);
std::optional<fs::path> choose_folder(QWidget* parent, const std::string& title);

// While one exists, no prompt is shown: each is recorded, and each that asks
// something takes the next queued answer (a path for a chooser, any text
// for OK; nothing, or an empty queue, cancels). Message boxes take none.
// One at a time, on the GUI thread.
class ScriptedPrompts {
 public:
  ScriptedPrompts();
  ~ScriptedPrompts();
  ScriptedPrompts(const ScriptedPrompts&) = delete;
  ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

  void answer_next(std::optional<std::string> answer);
  const std::vector<Prompt>& shown() const { return shown_; }

  // Used by the prompts above.
  std::optional<std::string> take(Prompt prompt);

 private:
  std::deque<std::optional<std::string>> answers_;
  std::vector<Prompt> shown_;
};

}  // namespace olva::desktop_prompts
