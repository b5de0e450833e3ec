// The main window's words: its title and fixed texts, the settled state
// that each inspection's action shows, and the texts made from a build
// version or a download size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace olva::desktop_app {

extern const std::string VERSION;
extern const std::string WINDOW_TITLE;
extern const std::string SOURCE_PREPARATION_TEXT;
extern const std::string MISSING_TITLE;
extern const std::string MISSING_TEXT;
extern const std::string CONTACT;

// The state label's colours besides desktop_ui::BLUE.
inline constexpr std::string_view GREEN = "#19814d";
inline constexpr std::string_view AMBER = "#996017";
inline constexpr std::string_view RED_BROWN = "#a64e30";

extern const std::string WAIT;
extern const std::string CHOOSE_FOLDER;
extern const std::string NOT_FOUND;
extern const std::string NO_SITE;

// The settled state that an inspection's action shows.
struct Settled {
  std::string label;
  std::string_view colour;
  std::string title;
  std::string description;
  std::string primary;
};
// The state of `action` ("install", "installed", "collect", …);
// ValidationError for an action without one.
const Settled& settled_state(const std::string& action);
// The title while `action` runs.
std::string acting_title(const std::string& action);

// "SOLIDWORKS 2024 SP5" for 32.5.0.48, "SOLIDWORKS 2026 SP4.1" for
// 34.4.1.1011. ValidationError for a version without three parts or whose
// major part is not a number.
std::string build_label(const std::string& version);
// "Завантажимо пакет із <host>: 5,0 МБ.\n\n": the size in MiB to the nearest
// tenth (a tie to the even tenth), with a decimal comma.
std::string download_note(std::uint64_t size_bytes);

}  // namespace olva::desktop_app
