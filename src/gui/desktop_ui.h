// The one flat look of every window of the desktop application, the main
// window's widget tree, and the frame, size and place of its small modal
// dialogs. Widgets ask for a named style by role; everything else follows
// the ordinary style of their kind.
#pragma once

#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

class QComboBox;
class QDialog;
class QFrame;
class QFont;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRect;
class QScrollArea;
class QSize;
class QVBoxLayout;
class QWidget;

namespace olva::desktop_ui {

inline constexpr std::string_view BACKGROUND = "#f4f6fa";
inline constexpr std::string_view INK = "#172b45";
inline constexpr std::string_view MUTED = "#627184";
inline constexpr std::string_view BLUE = "#1769c2";

inline constexpr int DIALOG_WIDTH = 520;
// The room the paddings of `outer` (2 × 30) and of `card` (2 × 24) take
// from the width that the card's texts can wrap in.
inline constexpr int TEXT_MARGIN = 108;
inline constexpr int MIN_TEXT_WIDTH = 300;

// UTF-8 text as Qt holds it.
QString q(std::string_view text);
// The text of `key` in `record`, or nothing when the record holds anything
// else there (or is no object).
std::optional<std::string> text_of(const Json& record, const char* key);
// Whether `record` holds the text `value` at `key`.
bool has_text(const Json& record, const char* key, std::string_view value);

// The named styles a widget can ask for.
enum class Role { muted, brand, title, card, heading, state, primary, quiet, link };

// The widgets of the main window, as build_window makes them.
struct Widgets {
  QFrame* outer = nullptr;
  QPushButton* menu_button = nullptr;
  QFrame* selection = nullptr;
  QLabel* program_name = nullptr;
  QComboBox* choice = nullptr;
  QLabel* path = nullptr;
  QFrame* card = nullptr;
  QLabel* state_label = nullptr;
  QLabel* title = nullptr;
  QLabel* description = nullptr;
  // Holds the description, which scrolls only where the screen is too low
  // for all of it.
  QScrollArea* description_area = nullptr;
  QProgressBar* progress = nullptr;
  QFrame* actions = nullptr;
  QPushButton* primary = nullptr;
  QPushButton* secondary = nullptr;
  QLabel* footer_note = nullptr;
};

// What the link under the primary button offers: its words and the
// command it runs (guarded). A link without a command is shown disabled.
struct Link {
  std::string text;
  std::function<void()> command = {};
};

// The main window's controller, as the windows of this library see it.
class Controller {
 public:
  virtual ~Controller() = default;

  // The main window: parent of every dialog, owner of their timers.
  virtual QWidget* root() const = 0;
  // Commands of the main window's widgets.
  virtual void open_menu() = 0;
  virtual void inspect() = 0;
  virtual void primary_action() = 0;
  // True while a piece of work runs (or a report is being sent).
  virtual bool busy() const = 0;
  virtual void set_busy(bool busy) = 0;
  // The InspectionResult of the chosen installation, or nothing.
  virtual std::optional<Json> current() const = 0;
  // Opens the report window.
  virtual void save_report() = 0;
  // Runs a command of a window or dialog: what it throws is handled as the
  // main window handles its own failures, and never reaches Qt's loop.
  virtual void guarded(const std::function<void()>& command) noexcept = 0;

  // Shows `link` under the primary button; nothing hides the button.
  void set_secondary(std::optional<Link> link);
  // What that button offers now.
  const std::optional<Link>& secondary() const { return secondary_; }

  // Filled by build_window.
  Widgets widgets;

 private:
  std::optional<Link> secondary_;
};

// Qt's own Ukrainian texts (the standard buttons, the context menus), once
// per process; without its translation file the English ones stay.
void install_translations();

// Qt's Ukrainian texts, Fusion as the flat base theme, the application's
// fonts and palette, and the style sheet of the named styles. `root` is the
// main window, or nothing when only dialogs are shown.
void configure_style(QWidget* root = nullptr);

// Gives `widget` the named style.
void set_role(QWidget* widget, Role role);
// A text colour of this widget alone, over its style's (the state label's
// colour per state).
void set_text_colour(QWidget* widget, std::string_view colour);
// Wraps the label's text at `width` pixels.
void set_wrap(QLabel* label, int width);
// The label's wrapping width.
int wrap_width(const QLabel* label);
// Replaces whatever the button ran before with `command`.
void set_command(QPushButton* button, std::function<void()> command);
// The same for a command of a dialog, run through app.guarded.
void set_command(Controller& app, QPushButton* button, std::function<void()> command);

// A button of the given style (the ordinary one when nothing is given).
QPushButton* make_button(const std::string& text, std::optional<Role> role = std::nullopt);
// A label with its own spacing above and below it, which it keeps only
// while it is shown.
QLabel* make_label(const std::string& text, std::optional<Role> role = std::nullopt, int above = 0,
                   int below = 0);

// A multi-line text box that wraps at word boundaries, asking for room for
// `lines` lines of `columns` characters of `font`.
QPlainTextEdit* make_text_box(const QFont& font, int columns, int lines);

// Builds the main window's widgets inside app.root() and stores them on
// `app`; `version` ends the footer line.
void build_window(Controller& app, const std::string& version);
// Wraps the card's title and description at the window's width less the
// paddings around them, never narrower than MIN_TEXT_WIDTH.
void resize_text(Controller& app);

struct Dialog {
  QPointer<QDialog> window;
  // The frame that holds the heading and description and, below them, the
  // caller's widgets. It scrolls only on a screen too low for all of it.
  QFrame* content = nullptr;
  QVBoxLayout* layout = nullptr;
};
// A modal dialog owned by `parent`, titled `title` + " — OLVA-ZUD", with a
// bold heading and a muted description. Escape closes it without a result;
// a closed dialog deletes itself.
Dialog create_dialog(QWidget* parent, const std::string& title, const std::string& heading,
                     const std::string& description, int width = DIALOG_WIDTH);
// Sizes the dialog to what its content asks for but at least `width` wide,
// centres it over `parent` (never at a negative coordinate) and makes that
// size its minimum; only its width can be changed afterwards. Call it again
// after the content changed. Neither its size nor its minimum is larger than
// the available area of the screen (`available`, else the screen of
// `parent`); where the content asks for more, it scrolls.
void fit_dialog(QDialog* window, QWidget* parent, int width = DIALOG_WIDTH);
void fit_dialog(QDialog* window, QWidget* parent, int width, const QRect& available);
// Shows the dialog and returns once it has been closed, while the rest of
// the interface keeps running.
void wait_closed(QDialog* window);

// Lets every pending layout of `window` finish, innermost first: a widget
// shown or hidden leaves the measures of every layout around it stale, and
// nothing refreshes them on its own while the window is hidden.
void settle_layouts(QWidget* window);
// The part of the screen that `window` is on that windows may take: all of
// it but the taskbar.
QRect available_area(const QWidget* window);
// The largest size of the window's own area inside `available`: the frame
// the system draws around the window (known once it has been shown) takes
// its share. An empty `available` sets no bound.
QSize room_within(const QWidget* window, const QRect& available);
// Moves a shown window whose frame reaches past `available` back into it,
// its top-left corner first where it cannot fit whole. A window not yet
// shown is left where the system will place it.
void keep_within(QWidget* window, const QRect& available);
// The height to give `window` at `width`: what its layout asks for, at
// least `least`, at most `room`. Where that is less than the layout asks
// for, `scroller` (the window's scrolling part, made by build_window or
// create_dialog) gives up the difference, keeping a few lines, and scrolls.
int fit_height(QWidget* window, QScrollArea* scroller, int width, int least, int room);

}  // namespace olva::desktop_ui
