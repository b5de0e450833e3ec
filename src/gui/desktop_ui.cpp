#include "gui/desktop_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTranslator>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace olva::desktop_ui {
namespace {

const char* const FAMILY = "Segoe UI";
const char* const ROLE_PROPERTY = "role";
const char* const WRAP_PROPERTY = "olva_wrap";
// What a scrolling part keeps of its height however low the screen is.
constexpr int MIN_SCROLLED_LINES = 3;

const char* role_name(Role role) {
  switch (role) {
    case Role::muted:
      return "Muted";
    case Role::brand:
      return "Brand";
    case Role::title:
      return "Title";
    case Role::card:
      return "Card";
    case Role::heading:
      return "Heading";
    case Role::state:
      return "State";
    case Role::primary:
      return "Primary";
    case Role::quiet:
      return "Quiet";
    case Role::link:
      return "Link";
  }
  return "";
}

// A named style inherits every value it does not set from the ordinary
// style of its kind: the role rules below only add to the kind's rule.
// Where a state rule repeats for one value, the later, more specific rule
// wins, which keeps a disabled primary button's face under the pointer and
// a disabled link's muted text.
QString style_sheet() {
  QString sheet = R"(
.QFrame, QDialog { background: BACKGROUND; }
.QFrame[role="Card"] { background: white; }
QLabel { background: BACKGROUND; color: INK; }
QLabel[role="Muted"] { color: MUTED; font-size: 10pt; }
QLabel[role="Brand"] { color: MUTED; font-size: 10pt; font-weight: bold; }
QLabel[role="Title"] { font-size: 23pt; font-weight: bold; }
QLabel[role="Card"] { background: white; }
QLabel[role="Heading"] { background: white; font-size: 17pt; font-weight: bold; }
QLabel[role="State"] { background: white; color: #19814d; font-size: 10pt; font-weight: bold; }
QPushButton { padding: 10px 16px; border: 0; background: #e8edf4; color: INK; }
QPushButton:hover { background: #dce4ee; }
QPushButton:disabled { color: #7f8b9b; }
QPushButton[role="Primary"] { background: BLUE; color: white; font-weight: bold; }
QPushButton[role="Primary"]:hover { background: #1056a3; }
QPushButton[role="Primary"]:disabled { background: #dce4ee; color: #7f8b9b; }
QPushButton[role="Quiet"] { background: BACKGROUND; color: MUTED; padding: 7px 10px; }
QPushButton[role="Quiet"]:hover { background: #e8edf4; }
QPushButton[role="Quiet"]:disabled { color: #7f8b9b; }
QPushButton[role="Link"] { background: white; color: BLUE; padding: 9px 0px; text-align: left; }
QPushButton[role="Link"]:hover { background: white; color: #1056a3; }
QPushButton[role="Link"]:disabled { color: MUTED; }
QComboBox { padding: 8px; background: white; color: INK; border: 1px solid #dce4ee; }
QComboBox::drop-down { border: 0; width: 30px; }
QComboBox::down-arrow { image: url(:/olva/arrow-down.png); width: 14px; height: 14px; }
QComboBox QAbstractItemView { background: white; color: INK; selection-background-color: BLUE;
                              selection-color: white; border: 1px solid #dce4ee; }
QProgressBar { background: #e8edf4; border: 0; margin-top: 16px; min-height: 4px; max-height: 4px; }
QProgressBar::chunk { background: BLUE; }
QRadioButton, QCheckBox { background: BACKGROUND; padding: 5px 0px; }
QPlainTextEdit { background: white; color: INK; }
)";
  sheet.replace("BACKGROUND", q(BACKGROUND));
  sheet.replace("INK", q(INK));
  sheet.replace("MUTED", q(MUTED));
  sheet.replace("BLUE", q(BLUE));
  return sheet;
}

QPalette palette() {
  QPalette colours;
  const QColor background(q(BACKGROUND));
  const QColor ink(q(INK));
  colours.setColor(QPalette::Window, background);
  colours.setColor(QPalette::WindowText, ink);
  colours.setColor(QPalette::Base, Qt::white);
  colours.setColor(QPalette::AlternateBase, background);
  colours.setColor(QPalette::Text, ink);
  colours.setColor(QPalette::Button, QColor("#e8edf4"));
  colours.setColor(QPalette::ButtonText, ink);
  colours.setColor(QPalette::Highlight, QColor(q(BLUE)));
  colours.setColor(QPalette::HighlightedText, Qt::white);
  colours.setColor(QPalette::Link, QColor(q(BLUE)));
  colours.setColor(QPalette::ToolTipBase, Qt::white);
  colours.setColor(QPalette::ToolTipText, ink);
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    colours.setColor(QPalette::Disabled, role, QColor("#7f8b9b"));
  }
  return colours;
}

// Runs resize_text whenever the main window itself moves or changes size.
class WindowWatcher : public QObject {
 public:
  WindowWatcher(Controller& app, QWidget* root) : QObject(root), app_(app), root_(root) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == root_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
      resize_text(app_);
    }
    return false;
  }

 private:
  Controller& app_;
  QWidget* root_;
};

// A text box whose natural size is counted in characters and lines.
class TextBox : public QPlainTextEdit {
 public:
  TextBox(int columns, int lines) : columns_(columns), lines_(lines) {}

  QSize sizeHint() const override {
    ensurePolished();
    const QFontMetrics metrics(font());
    const int margins = 2 * (frameWidth() + static_cast<int>(document()->documentMargin()));
    const int scroll_bar = verticalScrollBar()->sizeHint().width();
    return {columns_ * metrics.horizontalAdvance(QLatin1Char('0')) + margins + scroll_bar,
            lines_ * metrics.lineSpacing() + margins};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int columns_;
  int lines_;
};

// A scroll area exactly as tall as its content at its width, as the content
// would stand in a layout without it, until a maximum height holds it lower:
// then the content scrolls. It takes no focus of its own: the arrow and
// page keys that reach the content scroll it, while there is anything to
// scroll.
class Scroller : public QScrollArea {
 public:
  explicit Scroller(QWidget* content) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setWidgetResizable(true);
    // Wherever the content does not reach, what lies behind it shows.
    viewport()->setAutoFillBackground(false);
    setWidget(content);
    content->installEventFilter(this);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int frame = 2 * frameWidth();
    const int height = widget()->heightForWidth(width - frame);
    return (height < 0 ? widget()->sizeHint().height() : height) + frame;
  }
  QSize sizeHint() const override {
    const int frame = 2 * frameWidth();
    return widget()->sizeHint() + QSize(frame, frame);
  }
  QSize minimumSizeHint() const override {
    return {widget()->minimumSizeHint().width() + 2 * frameWidth(),
            QScrollArea::minimumSizeHint().height()};
  }

 protected:
  bool viewportEvent(QEvent* event) override {
    // The content's measures changed, and with them this area's: the layout
    // around it takes them at once, as it would the content's own.
    if (event->type() == QEvent::LayoutRequest) {
      updateGeometry();
      if (QLayout* around = parentWidget() ? parentWidget()->layout() : nullptr) around->activate();
      choose_scroll_bar();
    }
    return QScrollArea::viewportEvent(event);
  }
  void resizeEvent(QResizeEvent* event) override {
    choose_scroll_bar();
    QScrollArea::resizeEvent(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget() && event->type() == QEvent::KeyPress &&
        scroll_by(*static_cast<QKeyEvent*>(event))) {
      return true;
    }
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  // The scroll bar is there only while the content, at the area's full
  // width, is taller than the area. Left to the bar's own rule, a bar once
  // shown would stay: the content it narrows wraps into more lines.
  void choose_scroll_bar() {
    const bool needed = heightForWidth(width()) > height();
    setVerticalScrollBarPolicy(needed ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  }
  bool scroll_by(const QKeyEvent& key) {
    static const std::map<int, QAbstractSlider::SliderAction> steps = {
        {Qt::Key_Up, QAbstractSlider::SliderSingleStepSub},
        {Qt::Key_Down, QAbstractSlider::SliderSingleStepAdd},
        {Qt::Key_PageUp, QAbstractSlider::SliderPageStepSub},
        {Qt::Key_PageDown, QAbstractSlider::SliderPageStepAdd}};
    const auto step = steps.find(key.key());
    QScrollBar* bar = verticalScrollBar();
    if (step == steps.end() || key.modifiers() != Qt::NoModifier || bar->maximum() == 0) {
      return false;
    }
    bar->triggerAction(step->second);
    return true;
  }
};

QFrame* make_frame(QWidget* parent, std::optional<Role> role = std::nullopt) {
  auto* frame = new QFrame(parent);
  if (role) set_role(frame, *role);
  return frame;
}

template <class Layout>
Layout* layout_of(QWidget* widget, int left, int top, int right, int bottom) {
  auto* layout = new Layout(widget);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  return layout;
}

// Rounds towards minus infinity, as a dialog larger than its parent must
// start half its excess to the left, not a pixel less.
int half_down(int value) {
  return value >= 0 ? value / 2 : -((1 - value) / 2);
}

}  // namespace

QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<std::string> text_of(const Json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool has_text(const Json& record, const char* key, std::string_view value) {
  return text_of(record, key) == value;
}

void Controller::set_secondary(std::optional<Link> link) {
  secondary_ = std::move(link);
  QPushButton* button = widgets.secondary;
  if (!secondary_) {
    button->hide();
    return;
  }
  button->setText(q(secondary_->text));
  set_command(*this, button, secondary_->command);
  button->setEnabled(static_cast<bool>(secondary_->command));
  button->show();
}

void install_translations() {
  static QTranslator* installed = nullptr;
  if (installed) return;
  auto* translator = new QTranslator(qApp);
  // The release carries Qt's texts beside the program; elsewhere they are
  // where Qt was installed.
  const QString name = "qtbase_uk";
  if (translator->load(name, QCoreApplication::applicationDirPath() + "/translations") ||
      translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
    installed = translator;
  } else {
    delete translator;
  }
}

void configure_style(QWidget*) {
  install_translations();
  QApplication::setWindowIcon(QIcon(":/olva/olva-zud.png"));
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // Where the family is missing the font system's nearest match stands in.
  const QFont font(FAMILY, 11);
  QApplication::setFont(font);
  for (const char* kind : {"QMenu", "QLineEdit", "QTextEdit", "QPlainTextEdit", "QHeaderView",
                           "QComboBox", "QAbstractItemView", "QMessageBox"}) {
    QApplication::setFont(font, kind);
  }
  QApplication::setPalette(palette());
  qApp->setStyleSheet(style_sheet());
}

void set_role(QWidget* widget, Role role) {
  widget->setProperty(ROLE_PROPERTY, role_name(role));
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
}

void set_text_colour(QWidget* widget, std::string_view colour) {
  widget->setStyleSheet("color: " + q(colour) + ";");
}

void set_wrap(QLabel* label, int width) {
  label->setWordWrap(true);
  label->setProperty(WRAP_PROPERTY, width);
  label->setMaximumWidth(width);
}

int wrap_width(const QLabel* label) {
  return label->property(WRAP_PROPERTY).toInt();
}

void set_command(QPushButton* button, std::function<void()> command) {
  QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
  QObject::connect(button, &QPushButton::clicked, button, [command = std::move(command)] {
    if (command) command();
  });
}

void set_command(Controller& app, QPushButton* button, std::function<void()> command) {
  set_command(button, [&app, command = std::move(command)] {
    if (command) app.guarded(command);
  });
}

QPushButton* make_button(const std::string& text, std::optional<Role> role) {
  auto* button = new QPushButton(QString::fromStdString(text));
  // Enter does not press a button of its own accord in these windows.
  button->setAutoDefault(false);
  if (role) set_role(button, *role);
  return button;
}

QLabel* make_label(const std::string& text, std::optional<Role> role, int above, int below) {
  auto* label = new QLabel(QString::fromStdString(text));
  label->setTextFormat(Qt::PlainText);
  // The margins belong to the label, so a hidden label leaves no gap.
  label->setContentsMargins(0, above, 0, below);
  if (role) set_role(label, *role);
  return label;
}

QPlainTextEdit* make_text_box(const QFont& font, int columns, int lines) {
  auto* box = new TextBox(columns, lines);
  box->setFont(font);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->setTabChangesFocus(true);
  return box;
}

void build_window(Controller& app, const std::string& version) {
  QWidget* root = app.root();
  configure_style(root);
  Widgets& w = app.widgets;
  root->setAutoFillBackground(true);
  root->resize(700, 460);
  root->setMinimumSize(620, 400);
  auto* root_layout = layout_of<QVBoxLayout>(root, 0, 0, 0, 0);

  w.outer = make_frame(root);
  root_layout->addWidget(w.outer);
  auto* outer = layout_of<QVBoxLayout>(w.outer, 30, 24, 30, 24);

  auto* header = make_frame(w.outer);
  auto* header_row = layout_of<QHBoxLayout>(header, 0, 0, 0, 12);
  header_row->addWidget(make_label("OLVA-ZUD", Role::brand), 0, Qt::AlignLeft | Qt::AlignVCenter);
  header_row->addStretch(1);
  w.menu_button = make_button("Додатково ▾", Role::quiet);
  // A screen reader says the word, not the arrow.
  w.menu_button->setAccessibleName("Додатково");
  set_command(w.menu_button, [&app] { app.open_menu(); });
  header_row->addWidget(w.menu_button);
  outer->addWidget(header);

  outer->addWidget(make_label("SOLIDWORKS українською", Role::title, 0, 18), 0, Qt::AlignLeft);

  w.selection = make_frame(w.outer);
  auto* selection = layout_of<QVBoxLayout>(w.selection, 0, 0, 0, 18);
  w.program_name = make_label("Шукаємо встановлену програму…");
  w.program_name->setFont(QFont(FAMILY, 11, QFont::Bold));
  selection->addWidget(w.program_name, 0, Qt::AlignLeft);
  // Shown in place of the name when there are several installations.
  w.choice = new QComboBox(w.selection);
  w.choice->setAccessibleName("Установлена SOLIDWORKS");
  w.choice->hide();
  QObject::connect(w.choice, &QComboBox::activated, w.choice, [&app](int) { app.inspect(); });
  selection->addWidget(w.choice);
  w.path = make_label("", Role::muted, 4, 0);
  selection->addWidget(w.path, 0, Qt::AlignLeft);
  outer->addWidget(w.selection);

  w.card = make_frame(w.outer, Role::card);
  auto* card = layout_of<QVBoxLayout>(w.card, 24, 24, 24, 24);
  w.state_label = make_label("ПЕРЕВІРКА", Role::state, 0, 10);
  set_text_colour(w.state_label, BLUE);
  card->addWidget(w.state_label, 0, Qt::AlignLeft);
  w.title = make_label("Шукаємо SOLIDWORKS…", Role::heading);
  set_wrap(w.title, 580);
  card->addWidget(w.title);
  w.description = make_label("", Role::card, 10, 0);
  set_wrap(w.description, 580);
  // An error's text can be selected and copied into a message or a search,
  // with the keyboard too: Tab reaches it.
  w.description->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  w.description->setFocusPolicy(Qt::StrongFocus);
  w.description_area = new Scroller(w.description);
  card->addWidget(w.description_area);
  card->addStretch(1);
  // Shown just above the actions while work runs.
  w.progress = new QProgressBar(w.card);
  w.progress->setRange(0, 0);
  w.progress->setTextVisible(false);
  w.progress->hide();
  card->addWidget(w.progress);
  w.actions = make_frame(w.card, Role::card);
  auto* actions = layout_of<QHBoxLayout>(w.actions, 0, 22, 0, 0);
  // At the left of the row whenever it is shown.
  w.secondary = make_button("", Role::link);
  w.secondary->hide();
  actions->addWidget(w.secondary);
  actions->addStretch(1);
  w.primary = make_button("Зачекайте…", Role::primary);
  set_command(w.primary, [&app] { app.primary_action(); });
  actions->addWidget(w.primary);
  card->addWidget(w.actions);
  outer->addWidget(w.card, 1);

  w.footer_note = make_label("OLVA-ZUD " + version, Role::muted, 14, 0);
  outer->addWidget(w.footer_note, 0, Qt::AlignLeft);

  // Tab goes from the top down, and to the primary button before the link
  // at its left; Qt passes over whatever is hidden or disabled.
  QWidget::setTabOrder(w.menu_button, w.choice);
  QWidget::setTabOrder(w.choice, w.description);
  QWidget::setTabOrder(w.description, w.primary);
  QWidget::setTabOrder(w.primary, w.secondary);

  root->installEventFilter(new WindowWatcher(app, root));
}

void resize_text(Controller& app) {
  const int width = std::max(app.root()->width() - TEXT_MARGIN, MIN_TEXT_WIDTH);
  set_wrap(app.widgets.title, width);
  set_wrap(app.widgets.description, width);
}

Dialog create_dialog(QWidget* parent, const std::string& title, const std::string& heading,
                     const std::string& description, int width) {
  Dialog dialog;
  dialog.window = new QDialog(parent);
  QDialog* window = dialog.window;
  window->setWindowTitle(QString::fromStdString(title + " — OLVA-ZUD"));
  // Above its parent, without a taskbar entry of its own, and the only
  // window that takes input while it is open.
  window->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint);
  window->setWindowModality(Qt::ApplicationModal);
  // Escape and the close button reject the dialog; a closed dialog is gone.
  QObject::connect(window, &QDialog::finished, window, &QObject::deleteLater);

  auto* window_layout = layout_of<QVBoxLayout>(window, 0, 0, 0, 0);
  dialog.content = make_frame(nullptr);
  dialog.layout = layout_of<QVBoxLayout>(dialog.content, 24, 24, 24, 24);
  // The content scrolls only on a screen too low for all of it.
  window_layout->addWidget(new Scroller(dialog.content));

  QLabel* heading_label = make_label(heading);
  heading_label->setFont(QFont(FAMILY, 17, QFont::Bold));
  set_wrap(heading_label, width - 48);
  dialog.layout->addWidget(heading_label);
  QLabel* description_label = make_label(description, Role::muted, 10, 16);
  set_wrap(description_label, width - 48);
  dialog.layout->addWidget(description_label);
  return dialog;
}

void fit_dialog(QDialog* window, QWidget* parent, int width) {
  fit_dialog(window, parent, width, available_area(parent ? parent : window));
}

void fit_dialog(QDialog* window, QWidget* parent, int width, const QRect& available) {
  // Whatever the content asked for before no longer binds.
  window->setMinimumSize(1, 1);
  window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  settle_layouts(window);
  const QSize room = room_within(window, available);
  const int dialog_width = std::min(std::max(width, window->sizeHint().width()), room.width());
  const int dialog_height =
      fit_height(window, window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly),
                 dialog_width, 0, room.height());
  const QPoint origin = parent ? parent->mapToGlobal(QPoint(0, 0)) : QPoint(0, 0);
  const QSize around = parent ? parent->size() : QSize(dialog_width, dialog_height);
  const int x = std::max(0, origin.x() + half_down(around.width() - dialog_width));
  const int y = std::max(0, origin.y() + half_down(around.height() - dialog_height));
  window->setMinimumSize(dialog_width, dialog_height);
  window->setMaximumHeight(dialog_height);
  window->resize(dialog_width, dialog_height);
  window->move(x, y);
}

void settle_layouts(QWidget* window) {
  window->ensurePolished();
  const QList<QLayout*> layouts = window->findChildren<QLayout*>();
  for (auto nested = layouts.rbegin(); nested != layouts.rend(); ++nested) {
    // The layouts of the window's own dialogs are theirs to settle.
    const QWidget* owner = (*nested)->parentWidget();
    if (!owner || owner->window() != window) continue;
    (*nested)->invalidate();
    (*nested)->activate();
  }
}

QRect available_area(const QWidget* window) {
  const QScreen* screen = window->screen();
  return screen ? screen->availableGeometry() : QRect();
}

QSize room_within(const QWidget* window, const QRect& available) {
  if (available.isEmpty()) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
  return available.size() - (window->frameGeometry().size() - window->size());
}

void keep_within(QWidget* window, const QRect& available) {
  if (!window->isVisible() || available.isEmpty()) return;
  const QRect frame = window->frameGeometry();
  const int dx =
      std::max(available.left() - frame.left(), std::min(0, available.right() - frame.right()));
  const int dy =
      std::max(available.top() - frame.top(), std::min(0, available.bottom() - frame.bottom()));
  if (dx != 0 || dy != 0) window->move(window->pos() + QPoint(dx, dy));
}

int fit_height(QWidget* window, QScrollArea* scroller, int width, int least, int room) {
  if (scroller) {
    // The whole content first: what it asks for beyond the room is what
    // the scroller gives up.
    scroller->setMaximumHeight(QWIDGETSIZE_MAX);
    scroller->updateGeometry();
  }
  settle_layouts(window);
  QLayout* layout = window->layout();
  // Wrapped texts grow shorter as the window grows wider.
  const int asked = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                          : window->sizeHint().height();
  const int height = std::min(std::max(least, asked), room);
  if (scroller && asked > height) {
    const int whole = scroller->heightForWidth(width - (window->width() - scroller->width()));
    const int kept =
        std::min(whole, MIN_SCROLLED_LINES * scroller->widget()->fontMetrics().lineSpacing());
    scroller->setMaximumHeight(std::max(kept, whole - (asked - height)));
  }
  return height;
}

void wait_closed(QDialog* window) {
  if (window) window->exec();
}

}  // namespace olva::desktop_ui
