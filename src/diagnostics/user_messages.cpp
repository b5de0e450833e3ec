// The texts the user reads when an operation fails. The engine's own
// messages are English sentences for the log; the user gets one of five
// classified Ukrainian messages instead, chosen from the actual system error
// even when other errors wrap it, with the Windows code, the file and the
// outcome of the automatic recovery below it.
#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "diagnostics/desktop_diagnostics.h"

namespace olva::desktop_diagnostics {
namespace {

constexpr std::size_t MESSAGE_CUT = 700;

constexpr std::string_view CLOSE_SOLIDWORKS =
    "Збережіть документи та закрийте SOLIDWORKS. Потім повторіть дію.";
constexpr std::string_view FILE_BUSY =
    "Windows повідомляє, що файл зайнятий іншою програмою. Закрийте SOLIDWORKS та інші вікна "
    "інсталятора, потім повторіть дію.";
constexpr std::string_view DISK_FULL =
    "На диску недостатньо вільного місця. Звільніть місце й повторіть дію.";
constexpr std::string_view DENIED_ELEVATED =
    "Права адміністратора вже підтверджено, але Windows відмовила в доступі до файлу або "
    "налаштування. Надішліть звіт розробнику, щоб визначити причину.";
constexpr std::string_view DENIED_NOT_ELEVATED =
    "Цей процес працює без прав адміністратора. Запустіть OLVA-ZUD від імені адміністратора та "
    "повторіть дію.";
constexpr std::string_view DENIED_UNKNOWN =
    "Windows відмовила в доступі. Не вдалося перевірити права процесу. Надішліть звіт розробнику.";
constexpr std::string_view READ_ONLY = "\nФайл має атрибут «Лише читання».";
constexpr std::string_view NOT_COMPLETED = "Операцію не завершено. Передайте звіт розробнику.";
constexpr std::string_view RESTORED = "\nПопередній стан файлів відновлено.";
constexpr std::string_view RECOVERY_REQUIRED =
    "\nАвтоматичне відновлення не завершилося. Натисніть «Перевірити ще раз», щоб перейти до "
    "відновлення.";
constexpr std::string_view COMMITTED =
    "\nНові файли вже записано. Натисніть «Перевірити ще раз», щоб завершити перевірку стану.";
constexpr std::string_view RESOURCES_DONE =
    "\nМовні файли оброблено, але зміну налаштування мови не завершено. Натисніть «Перевірити ще "
    "раз».";

// The chain's links live in the exception objects that the outermost error
// holds, which are never const objects, so the probe may annotate the one
// found.
OsError* system_error_of(std::exception& error) {
  return const_cast<OsError*>(system_error(error));
}

// The AccessDenied kind: the class, or codes that the one Windows code table
// classifies so (an OsError made without its kind still counts).
bool access_denied(const OsError& error) {
  return dynamic_cast<const AccessDenied*>(&error) != nullptr || is_access_denied(error.info());
}

bool read_only(const std::string& path) {
  const Json info = path_info(files::path_from_text(path));
  return info.value("readonly", Json(false)) == Json(true);
}

std::string compose(std::exception& error, std::optional<bool> is_elevated) {
  const std::string message = message_of(error);
  OsError* system = system_error_of(error);
  std::optional<std::int64_t> code;
  std::optional<std::string> path;
  if (system) {
    code = system->winerror();
    if (system->filename2() && !system->filename2()->empty()) {
      path = system->filename2();
    } else if (system->filename() && !system->filename()->empty()) {
      path = system->filename();
    }
  }

  std::string text;
  // The refusal of the process check, recognised in the outermost message only.
  if (message.find(SOLIDWORKS_RUNNING) != std::string::npos) {
    text = CLOSE_SOLIDWORKS;
  } else if (system && sharing_error(*system)) {
    text = FILE_BUSY;
  } else if ((code && (*code == 39 || *code == 112)) ||
             (system && system->errno_value() == ENOSPC)) {
    text = DISK_FULL;
  } else if (system && (access_denied(*system) || code == 5)) {
    text = !is_elevated ? DENIED_UNKNOWN : *is_elevated ? DENIED_ELEVATED : DENIED_NOT_ELEVATED;
    if (path && read_only(*path)) text += READ_ONLY;
  } else {
    text = std::string(NOT_COMPLETED) + "\n\n" + text::cut_code_points(message, MESSAGE_CUT);
  }

  if (code) text += "\nКод Windows: " + std::to_string(code.value()) + ".";
  if (path) text += "\nШлях: " + *path;
  if (const auto* outer = dynamic_cast<const Error*>(&error)) {
    if (outer->recovery == "restored") text += RESTORED;
    if (outer->recovery == "required") text += RECOVERY_REQUIRED;
    if (outer->recovery == "committed") text += COMMITTED;
    if (outer->resources_done) text += RESOURCES_DONE;
  }
  return text;
}

}  // namespace

std::string error_message(std::exception& error, std::optional<bool> is_elevated) noexcept {
  try {
    return compose(error, is_elevated);
  } catch (...) {
    // Out of memory, in practice: the user still learns that it failed.
    try {
      return std::string(NOT_COMPLETED);
    } catch (...) {
      return {};
    }
  }
}

}  // namespace olva::desktop_diagnostics
