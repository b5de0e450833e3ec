/*
 * Supplies the main window's Ukrainian wording, both fixed strings and texts worked out from an
 * action, a build version or a download size. settled_state() looks an action up in a table and
 * throws for one it lacks, while acting_title() has a fallback. build_label() and download_note()
 * parse and round with integers only.
 */
#include "gui/desktop_texts.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/version.h"
#include "desktop/online_packs.h"
#include "gui/desktop_ui.h"

namespace olva::desktop_app {

using desktop_ui::BLUE;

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
// Joined from literals at compile time, so it does not depend on when SITE_HOST in another file is
// initialised.
const std::string CONTACT = "https://" OLVA_SITE_HOST "/contact";

const std::string WAIT = "Зачекайте…";
const std::string CHOOSE_FOLDER = "Вибрати папку SOLIDWORKS";
const std::string NOT_FOUND = "SOLIDWORKS не знайдено";
const std::string NO_SITE = "Немає зв’язку із сайтом · ";

namespace {

// Copied into the table on the first call of settled_state(), so that call must not come from
// another file's static initialisation.
const Settled INSTALLED{"ГОТОВО", GREEN, "Українська мова встановлена",
                        "Запустіть SOLIDWORKS, щоб працювати українською.\nОригінальну мову "
                        "можна повернути через меню «Додатково».",
                        "Готово"};

}  // namespace

const Settled& settled_state(const std::string& action) {
  // Built once, on the first call, and kept until the program ends, so the returned references
  // stay valid.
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
  // Covers every other action, including an unknown one.
  return "Відновлюємо файли…";
}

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
  // The end check rejects trailing characters, as in "32a", which from_chars would otherwise
  // accept as 32; `error` covers a missing or overflowing number.
  if (parts.size() < 3 || parts[0].empty() || error != std::errc() ||
      end != parts[0].data() + parts[0].size()) {
    throw ValidationError("Not a SOLIDWORKS build version: " + version);
  }
  // 32 + 1992 gives 2024. The second and third parts are copied as text, and a third part of "0"
  // is left out: "34.4.1.1011" becomes "SOLIDWORKS 2026 SP4.1".
  std::string label = "SOLIDWORKS " + std::to_string(major + 1992) + " SP" + parts[1];
  if (parts[2] != "0") label += "." + parts[2];
  return label;
}

std::string download_note(std::uint64_t size_bytes) {
  constexpr std::uint64_t MIB = 1048576;
  // In tenths of a MiB, rounded to the nearest with a tie to the even one.
  const std::uint64_t rest = (size_bytes % MIB) * 10;
  // Whole MiB and the rest are scaled separately, so multiplying by ten cannot overflow. For
  // 5400000 bytes: 5 * 10 + 1571200 / 1048576 = 51, shown as "5,1".
  std::uint64_t tenths = size_bytes / MIB * 10 + rest / MIB;
  const std::uint64_t remainder = rest % MIB;
  // A quarter MiB is exactly 2.5 tenths and stays at the even 2, "0,2"; three quarters are 7.5 and
  // go up to 8, "0,8". Raising the total of tenths lets a carry reach the whole part, as from 99
  // to 100, "10,0".
  if (2 * remainder > MIB || (2 * remainder == MIB && tenths % 2 == 1)) ++tenths;
  return "Завантажимо пакет із " + online_packs::SITE_HOST + ": " + std::to_string(tenths / 10) +
         "," + std::to_string(tenths % 10) + " МБ.\n\n";
}

}  // namespace olva::desktop_app
