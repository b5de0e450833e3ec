/*
 * Shows modal Qt message boxes and choosers, or answers in their place while a ScriptedPrompts is
 * registered in `script`. The public functions test that pointer before they build a widget, so a
 * scripted run records a Prompt through take() and opens no window. Otherwise the file choosers
 * are given their filters and starting folder and then run by chosen(), which turns a cancelled
 * dialog into an empty optional, the same value a scripted cancellation gives.
 */
#include "gui/desktop_prompts.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "gui/desktop_ui.h"
#include "platform/platform.h"

namespace olva::desktop_prompts {

using desktop_ui::q;

namespace {

// Not owned: the constructor of ScriptedPrompts sets it and the destructor clears it. It has no
// lock, so prompts and scripts belong on one thread.
ScriptedPrompts* script = nullptr;

// "ZIP-звіт (*.zip)", as the chooser lists it.
QStringList filters(const std::vector<FileType>& types) {
  // Qt takes the pattern from the parentheses, so they are part of the format and not decoration.
  QStringList list;
  for (const FileType& type : types) list << q(type.label + " (" + type.pattern + ")");
  return list;
}

// Choosers start in the user's documents: the program's own folder, the
// working folder of an elevated copy, is Program Files.
void start_in_documents(QFileDialog& dialog) {
  try {
    const fs::path documents = platform::documents_folder();
    // With an error code the check yields false for an unreachable folder instead of throwing.
    std::error_code missing;
    if (fs::is_directory(documents, missing)) dialog.setDirectory(q(files::path_text(documents)));
  } catch (const std::exception&) {
    // Without a documents folder the chooser starts where it would.
  }
}

std::optional<fs::path> chosen(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  return files::path_from_text(files.first().toStdString());
}

std::optional<fs::path> scripted_path(Prompt prompt) {
  // Callers must have checked that `script` is set.
  const std::optional<std::string> answer = script->take(std::move(prompt));
  if (!answer) return std::nullopt;
  return files::path_from_text(*answer);
}

// Every word of a box in Ukrainian: Qt's own translation leaves "OK" as it
// is, so both buttons are named here.
void name_buttons(QMessageBox& box) {
  // button() returns null for a button that the box does not have, as with Cancel in a plain
  // message, hence both checks.
  if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setText("Гаразд");
  if (QAbstractButton* cancel = box.button(QMessageBox::Cancel)) cancel->setText("Скасувати");
}

void message(QWidget* parent, Kind kind, const std::string& title, const std::string& text) {
  if (script) {
    // The return value is ignored because take() gives no answer to these kinds.
    script->take({.kind = kind, .title = title, .text = text});
    return;
  }
  QMessageBox box(kind == Kind::error ? QMessageBox::Critical : QMessageBox::Information, q(title),
                  q(text), QMessageBox::Ok, parent);
  name_buttons(box);
  box.exec();
}

}  // namespace

void information(QWidget* parent, const std::string& title, const std::string& text) {
  message(parent, Kind::information, title, text);
}

void error(QWidget* parent, const std::string& title, const std::string& text) {
  message(parent, Kind::error, title, text);
}

bool ok_cancel(QWidget* parent, const std::string& title, const std::string& text) {
  // Any queued text counts as OK, even an empty one; only a missing value means Cancel.
  if (script)
    return script->take({.kind = Kind::ok_cancel, .title = title, .text = text}).has_value();
  QMessageBox box(QMessageBox::Question, q(title), q(text), QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setDefaultButton(QMessageBox::Ok);
  name_buttons(box);
  return box.exec() == QMessageBox::Ok;
}

std::optional<fs::path> open_file(QWidget* parent, const std::string& title,
                                  const std::vector<FileType>& types) {
  if (script) return scripted_path({.kind = Kind::open_file, .title = title, .types = types});
  QFileDialog dialog(parent, q(title));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilters(filters(types));
  start_in_documents(dialog);
  return chosen(dialog);
}

std::optional<fs::path> save_file(QWidget* parent, const std::string& title,
                                  const std::string& proposed_name,
                                  const std::string& default_suffix,
                                  const std::vector<FileType>& types) {
  if (script) {
    return scripted_path({.kind = Kind::save_file,
                          .title = title,
                          .proposed_name = proposed_name,
                          .default_suffix = default_suffix,
                          .types = types});
  }
  QFileDialog dialog(parent, q(title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(filters(types));
  // Qt appends this when the user types a name without a suffix.
  dialog.setDefaultSuffix(q(default_suffix));
  start_in_documents(dialog);
  // Follows the choice of folder, so the name is proposed there.
  dialog.selectFile(q(proposed_name));
  return chosen(dialog);
}

std::optional<fs::path> choose_folder(QWidget* parent, const std::string& title) {
  if (script) return scripted_path({.kind = Kind::folder, .title = title});
  QFileDialog dialog(parent, q(title));
  // Unlike the file choosers, this one keeps Qt's own starting folder. ShowDirsOnly takes effect
  // only in Directory mode.
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  return chosen(dialog);
}

ScriptedPrompts::ScriptedPrompts() {
  script = this;
}

ScriptedPrompts::~ScriptedPrompts() {
  // Clears the pointer only if it is still this object's, so destroying an older script does not
  // switch off a newer one. The older one is not restored when the newer goes.
  if (script == this) script = nullptr;
}

void ScriptedPrompts::answer_next(std::optional<std::string> answer) {
  answers_.push_back(std::move(answer));
}

std::optional<std::string> ScriptedPrompts::take(Prompt prompt) {
  const bool asks = prompt.kind != Kind::information && prompt.kind != Kind::error;
  // Recorded before an answer is looked for, so shown() also lists prompts that end up cancelled.
  shown_.push_back(std::move(prompt));
  // Messages leave the queue alone, which keeps the answers in step with the questions: with
  // "a.zip" queued, an information box followed by open_file() still gives "a.zip" to the chooser.
  if (!asks || answers_.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

}  // namespace olva::desktop_prompts
