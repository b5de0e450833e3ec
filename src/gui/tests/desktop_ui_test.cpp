/*
 * Checks the main window, the widget styles, the dialog helpers and Qt's built-in texts by
 * building real widgets and reading back their properties, geometry and rendered pixels. Main
 * window tests go through TestHost, which builds the window and counts the commands that reach it.
 * Style tests grab a widget into an image and compare exact colours, so they depend on the
 * application's style having been installed before the tests run. Dialog tests share a parent of
 * known geometry and follow one path: create_dialog, then extra content if needed, then
 * fit_dialog, then a look at where the dialog ended up.
 */
#include "gui/desktop_ui.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "gui/desktop_prompts.h"
#include "gui_test_support.h"

namespace olva::desktop_ui {
namespace {

using test::TestHost;

// Counts exact matches only: rgb() leaves transparency out, and the blended pixels along the edges
// of letters do not count. Callers therefore ask for a few pixels of a text colour and never for
// an exact number.
int pixels_of(const QImage& image, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y).rgb() == colour.rgb()) ++count;
    }
  }
  return count;
}

// Works on a widget that was never shown. Polishing comes first because the style sheet sets the
// fonts and paddings that the size hint depends on.
QImage rendered(QWidget* widget) {
  widget->ensurePolished();
  widget->resize(widget->sizeHint());
  return widget->grab().toImage();
}

TEST(BuildWindow, MakesTheNamedWidgetsAndWiresTheirCommands) {
  TestHost host;
  const Widgets& w = host.widgets;
  QWidget* root = host.root();
  // The minimum size set here also limits later resizes, which is why the wrapping test has to
  // lower it before it tries narrow windows.
  EXPECT_EQ(root->minimumSize(), QSize(620, 400));
  EXPECT_EQ(root->size(), QSize(700, 460));

  EXPECT_EQ(w.menu_button->text(), "Додатково ▾");
  EXPECT_EQ(w.program_name->text(), "Шукаємо встановлену програму…");
  EXPECT_TRUE(w.program_name->font().bold());
  EXPECT_EQ(w.state_label->text(), "ПЕРЕВІРКА");
  EXPECT_EQ(w.title->text(), "Шукаємо SOLIDWORKS…");
  EXPECT_EQ(w.description->text(), "");
  EXPECT_EQ(w.primary->text(), "Зачекайте…");
  EXPECT_EQ(w.footer_note->text(), "OLVA-ZUD 0.3.5");
  // isVisible() needs the window itself to be shown, while isHidden() tells whether the widget was
  // hidden on its own account. The pair separates widgets hidden on purpose from ones that merely
  // wait for their window.
  EXPECT_TRUE(w.program_name->isVisible());
  EXPECT_TRUE(w.choice->isHidden());
  EXPECT_TRUE(w.progress->isHidden());
  EXPECT_TRUE(w.secondary->isHidden());
  EXPECT_TRUE(w.secondary->text().isEmpty());
  EXPECT_FALSE(w.choice->isEditable());
  EXPECT_TRUE(root->isAncestorOf(w.choice) && root->isAncestorOf(w.progress));

  // Real mouse events rather than direct calls, so the wiring from button to controller is what
  // gets tested; TestHost just counts the calls.
  QTest::mouseClick(w.menu_button, Qt::LeftButton);
  QTest::mouseClick(w.primary, Qt::LeftButton);
  EXPECT_EQ(host.menus_opened, 1);
  EXPECT_EQ(host.primary_actions, 1);

  // Only the user's pick of an installation inspects it.
  w.choice->addItems({"SOLIDWORKS 2024 SP5", "SOLIDWORKS 2026 SP4.1"});
  // Changing the index from code does not emit activated(), so the count must stay at zero. The
  // signal emitted below stands for the user's pick and brings it to one.
  w.choice->setCurrentIndex(1);
  EXPECT_EQ(host.inspections, 0);
  w.choice->show();
  emit w.choice->activated(0);
  EXPECT_EQ(host.inspections, 1);
}

// A dialog's command that fails is the window's to handle; nothing
// reaches Qt's event loop.
TEST(Commands, ADialogsCommandRunsGuarded) {
  TestHost host(false);
  QPushButton button;
  int runs = 0;
  // The command throws on purpose. The exception must end up in the host's guarded(), which
  // records its message; if it left the slot instead, it would pass through Qt's event handling,
  // which does not support that.
  set_command(host, &button, [&] {
    ++runs;
    throw ValidationError("the command failed");
  });
  button.click();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.guarded_failures, std::vector<std::string>{"the command failed"});
}

// The label's style gives it green text, so a blue start needs a colour that overrides the style.
// The test wants some blue pixels and not one green pixel, and a corner that keeps the card's
// white.
TEST(BuildWindow, TheStateLabelStartsBlueOverItsStylesGreen) {
  TestHost host;
  QApplication::processEvents();
  const QImage image = host.widgets.state_label->grab().toImage();
  EXPECT_GT(pixels_of(image, QColor(q(BLUE))), 0);
  EXPECT_EQ(pixels_of(image, QColor("#19814d")), 0);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
}

// The wrap width is the window width less 108, but at least 300. A 700 wide window gives 592 and a
// 408 wide one gives exactly 300; 407 would give 299 and is raised to 300. Before the window is
// first shown the labels hold a starting value of 580.
TEST(ResizeText, WrapsTheCardTextsAtTheWindowWidthLessItsPaddings) {
  TestHost host(false);
  EXPECT_EQ(wrap_width(host.widgets.title), 580);
  EXPECT_EQ(wrap_width(host.widgets.description), 580);
  host.root()->show();
  QApplication::processEvents();
  EXPECT_EQ(wrap_width(host.widgets.title), 592) << "the first resize";
  struct Case {
    int window_width;
    int wrap;
  };
  for (const Case& c :
       std::vector<Case>{{700, 592}, {1000, 892}, {408, 300}, {407, 300}, {1, 300}}) {
    SCOPED_TRACE(c.window_width);
    // Without this the window's own minimum width of 620 would stop the resize, and the narrow
    // cases would never reach the lower limit of 300.
    host.root()->setMinimumSize(1, 1);
    host.root()->resize(c.window_width, 460);
    // The wrap widths follow the resize event, so pending events have to run before they are read.
    QApplication::processEvents();
    EXPECT_EQ(wrap_width(host.widgets.title), c.wrap);
    EXPECT_EQ(wrap_width(host.widgets.description), c.wrap);
  }
}

// Each case names the face and text colour expected for a role in one state. Disabled wins over
// hovered: the primary and link rows with enabled false expect the same colours with and without
// the pointer.
TEST(NamedStyles, ButtonsTakeTheirFaceAndTextFromRoleAndState) {
  struct Case {
    std::optional<Role> role;
    bool enabled;
    bool hovered;
    const char* face;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, false, "#e8edf4", "#172b45"},
      {std::nullopt, true, true, "#dce4ee", "#172b45"},
      {std::nullopt, false, false, "#e8edf4", "#7f8b9b"},
      {Role::primary, true, false, "#1769c2", "#ffffff"},
      {Role::primary, true, true, "#1056a3", "#ffffff"},
      {Role::primary, false, false, "#dce4ee", "#7f8b9b"},
      {Role::primary, false, true, "#dce4ee", "#7f8b9b"},
      {Role::quiet, true, false, "#f4f6fa", "#627184"},
      {Role::quiet, true, true, "#e8edf4", "#627184"},
      {Role::quiet, false, false, "#f4f6fa", "#7f8b9b"},
      {Role::link, true, false, "#ffffff", "#1769c2"},
      {Role::link, true, true, "#ffffff", "#1056a3"},
      {Role::link, false, false, "#ffffff", "#627184"},
      {Role::link, false, true, "#ffffff", "#627184"},
  };
  // Moves each button 20 pixels further right than the last, so that a hovered button does not
  // appear under the pointer left by an earlier case.
  int place = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.face) + " " + c.text + (c.enabled ? " enabled" : " disabled") +
                 (c.hovered ? " hovered" : ""));
    ++place;
    // The button has no parent, so the unique_ptr owns it and removes its window before the next
    // case starts.
    std::unique_ptr<QPushButton> button(make_button("ВИКОНАТИ", c.role));
    button->setEnabled(c.enabled);
    button->resize(button->sizeHint());
    // The pointer moves in over a hovered button, each in a place of its
    // own (a window that appears under a resting pointer is not hovered);
    // the others appear away from where it was left.
    button->move(20 * place, c.hovered ? 100 : 450);
    button->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(button.get()));
    if (c.hovered) QTest::mouseMove(button.get(), QPoint(5, 5));
    QApplication::processEvents();
    // Checks the setup before the colours: if the pointer did not land as planned, a colour
    // mismatch below would say nothing about the style.
    ASSERT_EQ(button->underMouse(), c.hovered);
    const QImage image = button->grab().toImage();
    // One pixel in from the corner is face, not text, since the text is centred inside the button.
    EXPECT_EQ(image.pixelColor(1, 1), QColor(c.face));
    EXPECT_GT(pixels_of(image, QColor(c.text)), 5);
  }
}

// All three buttons carry the same text, so their size hints differ by the paddings alone, counted
// on both sides. Plain against quiet gives 2 * (16 - 10) = 12 in width and 2 * (10 - 7) = 6 in
// height.
TEST(NamedStyles, ButtonPaddingsFollowTheRole) {
  // (horizontal, vertical) paddings: ordinary (16, 10), Quiet (10, 7), Link (0, 9).
  std::unique_ptr<QPushButton> plain(make_button("Текст"));
  std::unique_ptr<QPushButton> quiet(make_button("Текст", Role::quiet));
  std::unique_ptr<QPushButton> link(make_button("Текст", Role::link));
  for (QPushButton* button : {plain.get(), quiet.get(), link.get()}) button->ensurePolished();
  EXPECT_EQ(plain->sizeHint().width() - quiet->sizeHint().width(), 2 * (16 - 10));
  EXPECT_EQ(plain->sizeHint().height() - quiet->sizeHint().height(), 2 * (10 - 7));
  EXPECT_EQ(plain->sizeHint().width() - link->sizeHint().width(), 2 * 16);
  EXPECT_EQ(plain->sizeHint().height() - link->sizeHint().height(), 2 * (10 - 9));
}

TEST(NamedStyles, LabelsTakeTheirFontAndColoursFromTheRole) {
  struct Case {
    std::optional<Role> role;
    int points;
    bool bold;
    const char* background;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 11, false, "#f4f6fa", "#172b45"},
      {Role::muted, 10, false, "#f4f6fa", "#627184"},
      {Role::brand, 10, true, "#f4f6fa", "#627184"},
      {Role::title, 23, true, "#f4f6fa", "#172b45"},
      {Role::card, 11, false, "#ffffff", "#172b45"},
      {Role::heading, 17, true, "#ffffff", "#172b45"},
      {Role::state, 10, true, "#ffffff", "#19814d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.points);
    std::unique_ptr<QLabel> label(make_label("ГОТОВО", c.role));
    // Must come before the font checks: rendering polishes the label, and until then font() does
    // not yet hold the role's size and weight.
    const QImage image = rendered(label.get());
    EXPECT_EQ(label->font().pointSize(), c.points);
    EXPECT_EQ(label->font().bold(), c.bold);
    EXPECT_EQ(image.pixelColor(0, 0), QColor(c.background));
    EXPECT_GT(pixels_of(image, QColor(c.text)), 5);
  }
}

// QFontInfo reports the font actually used, not the one asked for. Comparing the two labels this
// way holds even on a machine without the requested family, where both fall back to the same
// substitute.
TEST(NamedStyles, EveryWindowUsesTheSameFamily) {
  std::unique_ptr<QLabel> plain(make_label("Текст"));
  std::unique_ptr<QLabel> muted(make_label("Текст", Role::muted));
  plain->ensurePolished();
  muted->ensurePolished();
  EXPECT_EQ(QApplication::font().family(), "Segoe UI");
  EXPECT_EQ(QApplication::font().pointSize(), 11);
  EXPECT_EQ(QFontInfo(muted->font()).family(), QFontInfo(plain->font()).family());
}

// Gives the dialog tests a visible parent at (300, 200), 800 by 600, so the centred positions can
// be worked out by hand. Dialogs are its children, and the tests that make several delete each one
// before going on.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    parent.setGeometry(300, 200, 800, 600);
    parent.show();
  }
  QWidget parent;
};

TEST_F(Dialogs, CreateDialogMakesAModalFrameThatEscapeCloses) {
  Dialog dialog = create_dialog(&parent, "Статистика встановлення", "Заголовок", "Опис");
  // The two labels are told apart by their order among the children: heading first, description
  // second. A label added ahead of them in create_dialog would shift these indexes.
  QLabel* heading = dialog.content->findChildren<QLabel*>()[0];
  QLabel* description = dialog.content->findChildren<QLabel*>()[1];
  EXPECT_EQ(dialog.window->windowTitle(), "Статистика встановлення — OLVA-ZUD");
  EXPECT_EQ(dialog.window->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog.window->parentWidget(), &parent);
  EXPECT_EQ(dialog.window->windowType(), Qt::Dialog);
  EXPECT_EQ(heading->text(), "Заголовок");
  EXPECT_EQ(heading->font().pointSize(), 17);
  EXPECT_TRUE(heading->font().bold());
  EXPECT_EQ(description->text(), "Опис");
  EXPECT_EQ(description->property("role").toString(), "Muted");
  // 472 is the default width of 520 less the 48 that the dialog's side margins take.
  EXPECT_EQ(wrap_width(heading), 472);
  EXPECT_EQ(wrap_width(description), 472);

  fit_dialog(dialog.window, &parent);
  EXPECT_EQ(dialog.window->minimumHeight(), dialog.window->maximumHeight())
      << "only the width can change";
  EXPECT_GT(dialog.window->maximumWidth(), dialog.window->width());

  // Starts at a value that is not a dialog result, so the check below also fails if finished() is
  // never emitted.
  int finished_with = -1;
  QObject::connect(dialog.window, &QDialog::finished, [&](int code) { finished_with = code; });
  dialog.window->show();
  QTest::keyClick(dialog.window, Qt::Key_Escape);
  EXPECT_EQ(finished_with, QDialog::Rejected);
  // Deferred deletions normally wait for an event loop, and none is running here, so they are
  // delivered by hand before the pointer is checked.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.window.isNull()) << "a closed dialog is gone";
}

TEST_F(Dialogs, FitDialogTakesAtLeastTheGivenWidthAndCentresOverTheParent) {
  struct Case {
    int content_width;
    int width;
    int expected_width;
  };
  // The width is the larger of the requested one and the content plus 48 of margins. Content of
  // 200 needs 248, so 520 stands; content of 700 needs 748, which beats 520. That dialog's left
  // edge is then 300 + (800 - 748) / 2 = 326.
  for (const Case& c : std::vector<Case>{{200, 520, 520}, {700, 520, 748}, {200, 560, 560}}) {
    SCOPED_TRACE(c.content_width);
    Dialog dialog = create_dialog(&parent, "Діалог", "Заголовок", "Опис", c.width);
    auto* block = new QWidget;
    block->setMinimumSize(c.content_width, 100);
    dialog.layout->addWidget(block);
    fit_dialog(dialog.window, &parent, c.width);
    const QRect placed = dialog.window->geometry();
    EXPECT_EQ(placed.width(), c.expected_width);
    EXPECT_EQ(dialog.window->minimumSize(), placed.size());
    EXPECT_EQ(placed.x(), 300 + (800 - placed.width()) / 2);
    EXPECT_EQ(placed.y(), 200 + (600 - placed.height()) / 2);
    delete dialog.window;
  }
}

TEST_F(Dialogs, FitDialogNeverPlacesADialogAtNegativeCoordinates) {
  struct Case {
    QRect parent;
    QPoint expected;
  };
  // The dialog is 520 wide; its height depends on the fonts.
  Dialog probe = create_dialog(&parent, "Діалог", "Заголовок", "Опис");
  fit_dialog(probe.window, &parent);
  const int height = probe.window->height();
  delete probe.window;
  // In the first three cases the parent is narrower than 520, so centring gives a negative x that
  // becomes 0: for the second, 100 + (300 - 520) / 2 = -10. The second case rounds down explicitly
  // because C++ integer division rounds negative halves towards zero. The third parent is 50
  // taller than the dialog, so y is 500 + 25 = 525.
  const std::vector<Case> cases = {
      {QRect(0, 0, 300, 100), QPoint(0, 0)},
      {QRect(100, 40, 300, 100),
       QPoint(0, std::max(0, 40 + static_cast<int>(std::floor((100 - height) / 2.0))))},
      {QRect(10, 500, 400, height + 50), QPoint(0, 525)},
      {QRect(5, 5, 521, 300), QPoint(5, 5 + (300 - height) / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent.x());
    parent.setGeometry(c.parent);
    Dialog dialog = create_dialog(&parent, "Діалог", "Заголовок", "Опис");
    fit_dialog(dialog.window, &parent);
    EXPECT_EQ(dialog.window->pos(), c.expected);
    delete dialog.window;
  }
}

// A dialog never outgrows the screen, nor does its minimum: on a low
// screen its content scrolls; the frame the system draws around it counts.
TEST_F(Dialogs, FitDialogKeepsADialogWithinALowScreen) {
  // The block added below is 400 high, more than this whole screen, so the dialog cannot fit
  // without scrolling.
  const QRect screen(0, 0, 910, 300);
  Dialog dialog = create_dialog(&parent, "Діалог", "Заголовок", "Опис");
  auto* block = new QWidget;
  block->setMinimumSize(200, 400);
  dialog.layout->addWidget(block);
  dialog.window->show();
  fit_dialog(dialog.window, &parent, DIALOG_WIDTH, screen);
  QApplication::processEvents();
  EXPECT_LE(dialog.window->frameGeometry().height(), screen.height());
  EXPECT_LE(dialog.window->minimumHeight(), screen.height());
  EXPECT_EQ(dialog.window->width(), DIALOG_WIDTH);
  const auto* scroller = dialog.window->findChild<QScrollArea*>();
  ASSERT_NE(scroller, nullptr);
  EXPECT_GT(scroller->verticalScrollBar()->maximum(), 0) << "the content scrolls";

  // With room again, all of it is shown.
  fit_dialog(dialog.window, &parent, DIALOG_WIDTH, QRect(0, 0, 910, 1000));
  // The scroll bar's range is recomputed during layout, so events must run before it is read
  // again.
  QApplication::processEvents();
  // The block alone takes 400, so a dialog that shows it together with the heading must be higher
  // than that.
  EXPECT_GT(dialog.window->height(), 400);
  EXPECT_EQ(scroller->verticalScrollBar()->maximum(), 0);
  delete dialog.window;
}

// Every word a user sees is Ukrainian, Qt's own as well: the buttons of the
// message boxes and the context menu of the report's read-only viewer.
TEST(QtTexts, MessageBoxButtonsAndContextMenusAreUkrainian) {
  // Looks for ASCII letters, so Cyrillic text, punctuation and the ampersand of a mnemonic all
  // pass.
  const auto has_latin_word = [](const QString& text) {
    const QString shown = text.section('\t', 0, 0);  // a shortcut may follow
    return std::any_of(shown.begin(), shown.end(),
                       [](QChar c) { return c.unicode() < 128 && c.isLetter(); });
  };
  std::vector<QString> buttons;
  // Must be called before the message box opens, because opening it blocks the test. The zero
  // timer fires inside the box's own event loop, notes the button texts, takes a picture and
  // closes the box, which lets the blocked call return.
  const auto read_buttons_and_close = [&](const std::string& picture) {
    // The name is captured by value because the timer fires after this lambda has returned.
    QTimer::singleShot(0, [&, picture] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      for (QAbstractButton* button : box->buttons()) buttons.push_back(button->text());
      test::shoot(box, picture);
      box->done(QDialog::Rejected);
    });
  };
  read_buttons_and_close("message_box_ok_cancel");
  desktop_prompts::ok_cancel(nullptr, "Перед підготовкою файлів",
                             "Програма збере англійські файли цієї збірки в ZIP-архів.");
  read_buttons_and_close("message_box_error");
  desktop_prompts::error(nullptr, "Звіт для розробника",
                         "Не вдалося відкрити або зберегти звіт.");
  // Two buttons from the OK and Cancel box and one from the error box. The count also shows that
  // both timers ran.
  ASSERT_EQ(buttons.size(), 3u);
  for (const QString& text : buttons) EXPECT_FALSE(has_latin_word(text)) << text.toStdString();

  QPlainTextEdit viewer;
  viewer.setReadOnly(true);
  viewer.setPlainText("звіт");
  viewer.selectAll();
  // The caller owns the menu that createStandardContextMenu() returns.
  const std::unique_ptr<QMenu> menu(viewer.createStandardContextMenu());
  ASSERT_FALSE(menu->actions().isEmpty());
  // Separators are actions too; their text is empty and passes the check.
  for (QAction* action : menu->actions()) {
    EXPECT_FALSE(has_latin_word(action->text())) << action->text().toStdString();
  }
}

}  // namespace
}  // namespace olva::desktop_ui
