// The main window's whole workflow, offscreen, on the real back end: fixture
// installations in a sandbox registry, packs in a local folder and on a
// fake web site. Each state reached is also rendered to a picture.
#include "gui/desktop_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <algorithm>
#include <initializer_list>
#include <map>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "desktop/desktop_preferences.h"
#include "diagnostics/desktop_diagnostics.h"
#include "gui/desktop_prompts.h"
#include "gui/report_window.h"
#include "gui_test_support.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/store.h"
#include "platform/platform.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/scoped_environment.h"

namespace olva::test {
namespace {

namespace fs = std::filesystem;
namespace pi = package_install;
using desktop_app::App;
using desktop_app::Elevation;
using desktop_feedback::FeedbackClient;
using platform::Hive;
using platform::RegistryValue;
using platform::View;

// The build of the fixture installation sw. Packs made for sw match it, and its label on the card
// is SOLIDWORKS 2024 SP5.
const std::string VERSION = "32.5.0.48";
const std::string A = "aaaaaaaaaaaaaaaaaaaa";
const std::string B = "bbbbbbbbbbbbbbbbbbbb";
const std::string OPERATION = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Both overloads give UTF-8, which lets the tests compare widget texts with the Ukrainian literals
// directly.
std::string text(const QLabel* label) {
  return label->text().toStdString();
}
std::string text(const QPushButton* button) {
  return button->text().toStdString();
}

// What a test may vary when it opens the app; the defaults stand for a plain start without a
// requested action. Designated initialisers let a test name just the fields it sets.
struct Start {
  std::optional<fs::path> target = {};
  std::optional<std::string> action = {};
  std::optional<fs::path> package_file = {};
  std::optional<std::string> operation_id = {};
  bool explicit_result = false;
};

// Gives each test its own sandbox: a temporary folder, a fake site, redirected environment
// variables, one installation and scripted prompts. A test prepares the registry and the packs,
// calls start(), and then drives the widgets and compares the card, the log and the outbox.
class AppTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the session starts with the redirected
  // environment in place. The empty catalogue stands for a site that answers but offers no pack.
  AppTest() {
    serve_catalogue({});
    session = desktop_diagnostics::start("0.3.5", std::vector<fs::path>{temp / "logs"});
  }
  ~AppTest() override {
    // App was given a plain pointer to the window, so it is destroyed while the window still
    // exists.
    app.reset();
    window.reset();
  }

  // Registers the folder under the key that holds SOLIDWORKS's setup data, in the sandbox
  // registry. A running app notices the new entry at its next scan.
  void register_installation(const std::string& label, const fs::path& folder) const {
    platform::set_registry_value(Hive::local_machine, View::view64,
                                 "SOFTWARE\\SolidWorks\\" + label + "\\Setup", "SolidWorks Folder",
                                 RegistryValue::text_value(folder.string()));
  }
  // Sets what the site lists from now on. A test that offers a website pack calls this before
  // start(), in place of the constructor's empty list.
  void serve_catalogue(const std::vector<Json>& entries) {
    site.serve("/resources", json::line(Json{{"product", "olva-ukr"},
                                             {"schema_version", 1},
                                             {"packages", entries}}));
  }
  // A pack for the installation in the local packs folder.
  fs::path write_pack(const std::string& id, const std::string& content = "MZ translated") const {
    // The id is part of the file's content, so an installed sldresu.dll tells which pack it came
    // from: pack A leaves "MZ translated " followed by A.
    const Payloads files{{"sldresu.dll", content + " " + id}};
    // The same folder that start() hands to App as its packs folder.
    const fs::path path = temp / "packages" / (id + ".olva-lang.zip");
    fs::create_directories(path.parent_path());
    make_pack(manifest_for(sw, id, files), files).write(path);
    return path;
  }
  // Installs without the app, to prepare a state that start() then finds. It leaves no record in
  // the outbox, and a failure reaches the test as an exception.
  void install(const fs::path& pack) const {
    const auto loaded = pi::load_package(pack);
    pi::install(sw.target, loaded.manifest, loaded.payload);
  }

  App& start(const Start& how = {}) {
    // The assignment destroys a previous window at once. A test that starts the app twice
    // therefore resets app and then window before the second call.
    window = std::make_unique<QWidget>();
    window->move(100, 100);
    // The sender throws on each attempt, so the records stay pending on disk, where outbox() reads
    // them.
    auto client =
        std::make_unique<FeedbackClient>("0.3.5", temp / "feedback", std::nullopt, true,
                                         [](const Json&) { throw std::runtime_error("offline"); });
    // Taken before the move below, after which client is empty. The pointer is valid as long as
    // app lives.
    feedback = client.get();
    app = std::make_unique<App>(window.get(), temp / "packages", how.target, how.action,
                                how.package_file, std::move(client), how.operation_id,
                                how.explicit_result, elevation);
    window->show();
    // The first scan runs on its own after the window opens; a test gets the app back once that
    // has finished.
    settle();
    return *app;
  }
  // A fatal assertion leaves just the function it stands in: after a timeout the test is marked as
  // failed but goes on with its next line.
  void settle() const { ASSERT_TRUE(wait_until([&] { return !app->busy(); })); }
  // Clicks and waits for the result. Tests that look at the busy card click the widget themselves
  // and call settle() later.
  void click_primary() const {
    app->widgets.primary->click();
    settle();
  }
  QMenu* menu() const { return window->findChild<QMenu*>(); }
  // Whether the menu offers the restore, as it opens now.
  bool restore_offered() const {
    // The entry is read after open_menu(), so that its state is the one a user would see on
    // opening. The menu is hidden again to leave the window as it was.
    app->open_menu();
    const bool offered = menu_entry("Відновити оригінальну мову…")->isEnabled();
    menu()->hide();
    return offered;
  }
  // Finds an entry by its exact text, so the ellipsis in a label counts.
  QAction* menu_entry(const std::string& label) const {
    for (QAction* action : menu()->actions()) {
      if (action->text().toStdString() == label) return action;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return nullptr;
  }

  // The outbox's records: event type → payloads, in name order.
  std::multimap<std::string, Json> outbox() const {
    std::multimap<std::string, Json> records;
    for (const fs::path& file : feedback->pending()) {
      const Json record = json::parse(files::read_bytes(file));
      // The value is the whole record: "explicit" is read at its top level and the event's details
      // under payload and data. A multimap keeps repeated types apart, such as the two
      // operation.succeeded records of an install followed by a restore.
      records.emplace(record["payload"]["event_type"], record);
    }
    return records;
  }
  // Returns the matching records in the order the session gives them. The session belongs to the
  // fixture, so the list spans every start() of a test.
  std::vector<Json> logged(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& record : session->events()) {
      if (record.at("event") == name) found.push_back(record);
    }
    return found;
  }
  // Describes a settled card: besides the three texts, the primary button must be usable and the
  // progress bar gone. The busy card is therefore checked field by field instead.
  void expect_card(const std::string& label, const std::string& title,
                   const std::string& primary) const {
    EXPECT_EQ(text(app->widgets.state_label), label);
    EXPECT_EQ(text(app->widgets.title), title);
    EXPECT_EQ(text(app->widgets.primary), primary);
    EXPECT_TRUE(app->widgets.primary->isEnabled());
    // isHidden() asks for the widget's own state, so the check means the bar itself was hidden and
    // not merely that its window is closed.
    EXPECT_TRUE(app->widgets.progress->isHidden());
  }

  // The order of these members matters: environment reads paths from temp and an address from
  // site, so both are built before it. Destruction runs the other way round, and the variables
  // outlast the app.
  TempFolder temp;
  FakeSite site;
  // Sends the registry, the application data, the documents folder and the catalogue address into
  // the sandbox. The certificate variable names the fake site's own authority, since the catalogue
  // is fetched over HTTPS.
  ScopedEnvironment environment{{{"OLVA_REGISTRY", (temp / "registry.json").string()},
                                 {"LOCALAPPDATA", (temp / "local").string()},
                                 {"XDG_DOCUMENTS_DIR", (temp / "Documents").string()},
                                 {"SSL_CERT_FILE", site.ca_file().string()},
                                 {"CURL_CA_BUNDLE", std::nullopt},
                                 {"OLVA_UKR_RESOURCES_URL", site.https_url("/resources")}}};
  // Present on disk but not yet in the registry, so a scan does not find it until a test registers
  // it. Its English sldresu.dll is what a restore has to bring back.
  Installation sw = make_installation(temp / "SOLIDWORKS 2024", VERSION,
                                      {{"sldresu.dll", english_dll(VERSION)}});
  std::shared_ptr<desktop_diagnostics::Session> session;
  // start() passes this on to App, so a test that wants another way to elevate assigns it
  // beforehand.
  Elevation elevation = desktop_app::default_elevation();
  // Stands in for the native dialogs: answer_next() sets the reply, with std::nullopt for a
  // cancelled dialog, and shown() lists what was asked.
  desktop_prompts::ScriptedPrompts prompts;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<App> app;
  // The app's own, as start() handed it over.
  FeedbackClient* feedback = nullptr;
};

TEST(BuildLabel, MajorYearServicePackAndMinor) {
  // The year is the major number plus 1992: 32 gives 2024 and 34 gives 2026. The third part is
  // dropped when it is exactly "0", so 34.4.1 becomes SP4.1 while 33.05.00 keeps its zeros as
  // SP05.00. A fourth part is not required.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"32.5.0.48", "SOLIDWORKS 2024 SP5"},
      {"34.4.1.1011", "SOLIDWORKS 2026 SP4.1"},
      {"31.0.0", "SOLIDWORKS 2023 SP0"},
      {"33.05.00.1", "SOLIDWORKS 2025 SP05.00"},
  };
  for (const auto& [version, label] : cases) EXPECT_EQ(desktop_app::build_label(version), label);
  // Refused are versions with fewer than three parts and those whose major is not a plain number;
  // a minus sign counts as a bad character even though -1 is an integer.
  for (const std::string bad : {"", "32", "32.5", "x.5.0.1", "-1.5.0.0"}) {
    EXPECT_THROW(desktop_app::build_label(bad), ValidationError) << bad;
  }
}

TEST(DownloadNote, TenthsOfAMebibyteWithADecimalComma) {
  // The pairs sit on both sides of a rounding limit. 1.35 MiB is 1415577.6 bytes, so 1415577 gives
  // 1,3 and 1415578 gives 1,4; likewise 0.05 MiB is 52428.8 bytes, which parts 0,0 from 0,1. Large
  // sizes stay ungrouped, as in 12345,0.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {5242880, "5,0"},   {1310720, "1,2"},  // 1.25: the tie goes to the even tenth
      {1415577, "1,3"},   {1415578, "1,4"},  {3932160, "3,8"},  // 3.75: to the even 3.8
      {1572864, "1,5"},   {67108864, "64,0"},
      {52428, "0,0"},     {52429, "0,1"},    {1048576ull * 12345, "12345,0"},
  };
  for (const auto& [bytes, size] : cases) {
    EXPECT_EQ(desktop_app::download_note(bytes),
              "Завантажимо пакет із olva-zud.example: " + size + " МБ.\n\n")
        << bytes;
  }
}

// Follows one card through its three states, ready, busy and done, and checks at the end what the
// install left on disk, in the registry, in the log and in the outbox.
TEST_F(AppTest, OneInstallationInstallsFromALocalPackAndOffersFeedback) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  EXPECT_EQ(window->windowTitle(), "OLVA-ZUD — українська мова для SOLIDWORKS");
  expect_card("МОЖНА ВСТАНОВИТИ", "Український переклад доступний", "Установити українську");
  EXPECT_EQ(text(app->widgets.description),
            "Збережіть роботу й закрийте SOLIDWORKS.\nМи збережемо оригінальні файли та "
            "встановимо переклад.");
  EXPECT_EQ(text(app->widgets.program_name), "SOLIDWORKS 2024 SP5");
  EXPECT_EQ(text(app->widgets.path), "Збірка 32.5.0.48");
  EXPECT_TRUE(app->widgets.choice->isHidden());
  EXPECT_FALSE(app->widgets.program_name->isHidden());
  EXPECT_EQ(text(app->widgets.footer_note), "OLVA-ZUD 0.3.5");
  EXPECT_GE(window->width(), 700);
  EXPECT_GE(window->height(), 460);
  shoot(window.get(), "app_install");

  // Clicked without waiting, because the next checks need the card while the work is still
  // running.
  app->widgets.primary->click();
  EXPECT_TRUE(app->busy());
  EXPECT_EQ(text(app->widgets.state_label), "ВИКОНУЄМО");
  EXPECT_EQ(text(app->widgets.title), "Установлюємо українську…");
  EXPECT_EQ(text(app->widgets.primary), "Зачекайте…");
  EXPECT_FALSE(app->widgets.primary->isEnabled());
  EXPECT_FALSE(app->widgets.menu_button->isEnabled());
  EXPECT_FALSE(app->widgets.progress->isHidden());
  shoot(window.get(), "app_busy");
  // The bar keeps its distance from a description that fills the card: its
  // own 16 pixels above its 4-pixel track show the card.
  const QString short_text = app->widgets.description->text();
  // Thirty repeats make the text long enough to fill the card, which is when it would come closest
  // to the bar.
  app->widgets.description->setText(QString("Перевіряємо файли. ").repeated(30));
  app->fit_window();
  QApplication::processEvents();
  const QRect bar = app->widgets.progress->geometry();
  const QLabel* description = app->widgets.description;
  // QRect::bottom() is the last row inside the rectangle, so a difference of 1 means that the bar
  // begins on the very next row, with no gap and no overlap.
  EXPECT_EQ(bar.top() - description->mapTo(app->widgets.card, description->rect().bottomLeft()).y(),
            1);
  // 16 rows of distance and 4 rows of track. The two samples below depend on this: row 15 is the
  // last of the distance and row 16 the first of the track.
  ASSERT_EQ(bar.height(), 20);
  const QImage drawn = window->grab().toImage();
  const auto colour = [&](int y) {
    // Samples the bar's last column, converted from the bar's coordinates to those of the grabbed
    // window.
    return drawn.pixelColor(app->widgets.progress->mapTo(window.get(), QPoint(bar.width() - 1, y)));
  };
  EXPECT_EQ(colour(15), QColor(Qt::white));
  // The busy bar's chunk sweeps across the track, so the sampled pixel may be either.
  const QColor top_of_bar = colour(16);
  EXPECT_TRUE(top_of_bar == QColor("#e8edf4") || top_of_bar == QColor("#1769c2"))
      << top_of_bar.name().toStdString();
  shoot(window.get(), "app_busy_long_text");
  app->widgets.description->setText(short_text);
  settle();

  expect_card("ГОТОВО", "Українська мова встановлена", "Готово");
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ translated " + A);
  EXPECT_EQ(platform::registry_value(Hive::current_user, View::native,
                                     "Software\\SolidWorks\\SOLIDWORKS 2024\\General",
                                     desktop_preferences::VALUE_NAME),
            RegistryValue::dword_value(1))
      << "the English interface, which the translation replaces, is switched on";
  EXPECT_TRUE(restore_offered());
  // The remembered operation opens the feedback question.
  EXPECT_FALSE(app->widgets.secondary->isHidden());
  EXPECT_EQ(text(app->widgets.secondary), "Залишити відгук");
  shoot(window.get(), "app_installed");

  const auto requested = logged("action.requested");
  // One click makes one request, and the action runs in this process, without elevation.
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0]["action"], "install");
  EXPECT_EQ(requested[0]["elevated"], false);
  EXPECT_EQ(logged("worker.refreshed.completed").size(), 1u);
  EXPECT_EQ(outbox().count("operation.succeeded"), 1u);

  // "Готово" closes the window.
  click_primary();
  // The closing button starts no work, so the settle() inside click_primary() returns at once.
  EXPECT_FALSE(window->isVisible());
}

TEST_F(AppTest, SeveralInstallationsAreListedAndTheChosenOneInspected) {
  const Installation other = make_installation(temp / "SOLIDWORKS 2026", "34.4.1.1011",
                                               {{"sldresu.dll", english_dll("34.4.1.1011")}});
  // The newer release is registered first, yet the list must begin with 2024: its order does not
  // follow the order of registration.
  register_installation("SOLIDWORKS 2026", other.folder);
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  QComboBox* choice = app->widgets.choice;
  ASSERT_EQ(choice->count(), 2);
  EXPECT_EQ(choice->itemText(0), "SOLIDWORKS 2024");
  EXPECT_EQ(choice->itemText(1), "SOLIDWORKS 2026");
  EXPECT_FALSE(choice->isHidden());
  EXPECT_TRUE(app->widgets.program_name->isHidden());
  // The pack was made for sw, so an install on offer shows that the first entry was inspected at
  // the start.
  EXPECT_EQ(app->current()->at("action"), "install");
  shoot(window.get(), "app_several");

  // setCurrentIndex() does not emit activated, which Qt keeps for the user's own choices, so the
  // test emits it by hand.
  choice->setCurrentIndex(1);
  emit choice->activated(1);
  settle();
  EXPECT_EQ(app->current()->at("target"), files::path_text(other.target));
  // No pack matches this build, so the card changes from installing to collecting files.
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
  EXPECT_EQ(text(app->widgets.path), "Збірка 34.4.1.1011");
}

TEST_F(AppTest, WithoutAnInstallationTheChosenFolderIsTheOnlyOne) {
  // sw exists on disk but is not registered, so the scan comes back empty and the card asks for a
  // folder.
  start();
  expect_card("ВИБЕРІТЬ ПРОГРАМУ", "Укажіть, де встановлено SOLIDWORKS",
              "Вибрати папку SOLIDWORKS");
  EXPECT_EQ(text(app->widgets.program_name), "SOLIDWORKS не знайдено");
  EXPECT_EQ(text(app->widgets.path), "");
  EXPECT_FALSE(app->current());
  shoot(window.get(), "app_no_installation");

  // Cancelled: nothing happens.
  prompts.answer_next(std::nullopt);
  click_primary();
  EXPECT_EQ(text(app->widgets.state_label), "ВИБЕРІТЬ ПРОГРАМУ");

  // A folder that is no installation: the error, and still a folder to choose.
  prompts.answer_next(temp.path().string());
  click_primary();
  expect_card("ПОТРІБНА УВАГА", "Операцію не завершено", "Вибрати папку SOLIDWORKS");

  prompts.answer_next(sw.folder.string());
  click_primary();
  ASSERT_EQ(app->widgets.choice->count(), 1);
  // A folder picked by hand has no registry label, so the list shows the bare product name. With a
  // single entry the list itself stays hidden.
  EXPECT_EQ(app->widgets.choice->itemText(0), "SOLIDWORKS");
  EXPECT_TRUE(app->widgets.choice->isHidden());
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
  const auto& shown = prompts.shown();
  // The cancelled and the refused choice count too: each of the three clicks asked once.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, desktop_prompts::Kind::folder);
  EXPECT_EQ(shown[0].title, "Папка встановленої SOLIDWORKS");
}

TEST_F(AppTest, AWebsitePackCarriesTheDownloadNoteAndAnUnreachableSiteTheFooter) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  // Version and application hash match sw, which makes the entry fit. The test reads just the card
  // and does not install, so nothing is served at /pack; the size of 5242880 bytes becomes 5,0 in
  // the note.
  serve_catalogue({Json{{"package_id", A},
                        {"application_version", VERSION},
                        {"application_sha256", sw.application_sha256()},
                        {"sha256", std::string(64, '0')},
                        {"size_bytes", 5242880},
                        {"download_url", site.https_url("/pack")}}});
  start();
  EXPECT_EQ(text(app->widgets.description),
            "Завантажимо пакет із olva-zud.example: 5,0 МБ.\n\nЗбережіть роботу й закрийте "
            "SOLIDWORKS.\nМи збережемо оригінальні файли та встановимо переклад.");
  EXPECT_EQ(text(app->widgets.footer_note), "OLVA-ZUD 0.3.5");
  shoot(window.get(), "app_download");

  // The site now answers with a server error. The packs folder is empty, so without the catalogue
  // there is no pack left and the card falls back to collecting.
  site.serve("/resources", "down", 500);
  menu_entry("Перевірити ще раз")->trigger();
  settle();
  EXPECT_EQ(text(app->widgets.footer_note), "Немає зв’язку із сайтом · OLVA-ZUD 0.3.5");
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
  const auto scans = logged("scan.result");
  // One scan at the start and one from the menu; the second carries the failure.
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1]["online_available"], false);
  EXPECT_NE(scans[1]["online_note"], "");
}

TEST_F(AppTest, AnUpdateEndsWithTheUpdatedTitle) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  const fs::path a = write_pack(A);
  write_pack(B, "MZ newer");
  // A is installed and its file removed, which leaves B as the single pack on offer. As B's id
  // differs from the installed one, the card speaks of an update.
  install(a);
  fs::remove(a);
  start();
  expect_card("Є ОНОВЛЕННЯ", "Доступне оновлення перекладу", "Оновити");
  shoot(window.get(), "app_update");
  click_primary();
  // The title differs from that of a first install, though both end in the same finished state.
  expect_card("ГОТОВО", "Переклад оновлено", "Готово");
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ newer " + B);
  shoot(window.get(), "app_updated");
}

TEST_F(AppTest, ARestoreWithAReasonQueuesItAndShowsTheRestoredState) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  click_primary();
  ASSERT_TRUE(restore_offered());

  // Cancelled in the dialog: nothing at all.
  when_modal([](QDialog* dialog) { dialog->reject(); });
  menu_entry("Відновити оригінальну мову…")->trigger();
  EXPECT_FALSE(app->busy());
  // The one record belongs to the install above; the cancelled restore added none.
  EXPECT_EQ(outbox().count("operation.started"), 1u);

  when_modal([](QDialog* dialog) {
    auto* reason = dialog->findChild<QComboBox*>();
    // Picks the reason that the record further down reports as prefer_original. The signal is
    // emitted by hand, as setCurrentIndex() does not send it.
    reason->setCurrentIndex(5);
    emit reason->activated(5);
    dialog->findChild<QPlainTextEdit*>()->setPlainText("Звик до англійської");
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->text() == "Надіслати й відновити") button->click();
    }
  });
  menu_entry("Відновити оригінальну мову…")->trigger();
  settle();
  expect_card("ГОТОВО", "Оригінальну мову відновлено", "Готово");
  EXPECT_TRUE(app->ready_to_close());
  // The file is compared with the bytes that the installation was built with, so the original
  // itself is back.
  EXPECT_EQ(sw.read("sldresu.dll"), english_dll(VERSION));
  shoot(window.get(), "app_restored");

  const auto records = outbox();
  const auto reason = records.find("restore.reason");
  ASSERT_NE(reason, records.end());
  EXPECT_EQ(reason->second["explicit"], true);
  EXPECT_EQ(reason->second["payload"]["data"]["reason"], "prefer_original");
  EXPECT_EQ(reason->second["payload"]["data"]["comment"], "Звик до англійської");
  const auto succeeded = records.equal_range("operation.succeeded");
  // One success from the install and one from the restore.
  ASSERT_EQ(std::distance(succeeded.first, succeeded.second), 2);
  EXPECT_TRUE(std::any_of(succeeded.first, succeeded.second,
                          [](const auto& record) { return record.second["explicit"] == true; }))
      << "a restore with a reason reports its outcome explicitly";

  click_primary();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(AppTest, AnInterruptedInstallIsRecovered) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  const fs::path pack = write_pack(A);
  // SOLIDWORKS starts just after the journal is written: it waits for recovery.
  int checks = 0;
  // The first two checks find no process and the third finds SOLIDWORKS running, so the install
  // passes its early checks and stops midway with its journal on disk.
  platform::set_process_names_for_tests([&checks] {
    return ++checks >= 3 ? std::vector<std::string>{"SLDWORKS.exe"} : std::vector<std::string>{};
  });
  EXPECT_THROW(install(pack), ValidationError);
  // Cleared before start(), so that recovery does not see SOLIDWORKS running; the hook also refers
  // to a local variable of this test.
  platform::set_process_names_for_tests(nullptr);

  start();
  expect_card("ПОТРІБНЕ ВІДНОВЛЕННЯ", "Потрібно завершити відновлення", "Завершити відновлення");
  shoot(window.get(), "app_recover");
  app->widgets.primary->click();
  EXPECT_EQ(text(app->widgets.title), "Відновлюємо файли…");
  settle();
  // Recovery undoes the broken install instead of finishing it, so the card offers the install
  // again. The journal is gone, and the next scan has nothing to recover.
  expect_card("МОЖНА ВСТАНОВИТИ", "Український переклад доступний", "Установити українську");
  EXPECT_FALSE(fs::exists(pi::journal_path(sw.target)));
}

TEST_F(AppTest, ACollectionShowsItsProgressAndThenTheArchive) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  start();
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
  shoot(window.get(), "app_collect");

  // Cancelled: no collection.
  prompts.answer_next(std::nullopt);
  click_primary();
  EXPECT_FALSE(app->archive());

  // Connected before the click, so that the first values are caught as well. The signal reports
  // changes of the value, not each time it is set.
  std::vector<int> values;
  QObject::connect(app->widgets.progress, &QProgressBar::valueChanged,
                   [&values](int value) { values.push_back(value); });
  prompts.answer_next("ok");
  app->widgets.primary->click();
  EXPECT_EQ(text(app->widgets.title), "Готуємо файли для відправлення…");
  settle();
  ASSERT_TRUE(app->archive());
  EXPECT_TRUE(fs::is_regular_file(*app->archive()));
  // The documents folder is the sandbox's own, set through XDG_DOCUMENTS_DIR in the fixture.
  EXPECT_EQ(app->archive()->parent_path(), temp / "Documents" / "OLVA-ZUD");
  expect_card("АРХІВ ГОТОВИЙ", "Архів готовий до відправлення", "Показати архів у папці");
  EXPECT_EQ(text(app->widgets.description),
            "Надішліть цей ZIP-архів розробнику для підготовки перекладу.\n\n" +
                app->archive()->filename().string());
  // Index 1 is the confirmed notice; index 0 is the one cancelled above.
  EXPECT_EQ(prompts.shown()[1].title, "Перед підготовкою файлів");
  EXPECT_EQ(prompts.shown()[1].text, desktop_app::SOURCE_PREPARATION_TEXT);
  shoot(window.get(), "app_archive");

  // 0-80 while collecting, 80-100 while the archive is checked.
  ASSERT_FALSE(values.empty());
  // The bar does not move backwards, even where collecting passes over to checking. At least one
  // value from 1 to 80 shows that it did not just jump to its end.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 100);
  EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v <= 80; }));
}

TEST_F(AppTest, AnErrorShowsItsReportAndTheLinkOpensThatReport) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  // The pack disappears between the inspection and the install.
  fs::remove(temp / "packages" / (A + ".olva-lang.zip"));
  click_primary();
  expect_card("ПОТРІБНА УВАГА", "Операцію не завершено", "Перевірити ще раз");
  EXPECT_TRUE(app->error_pending());
  ASSERT_TRUE(app->report_archive());
  EXPECT_TRUE(fs::is_regular_file(*app->report_archive()));
  const std::string description = text(app->widgets.description);
  EXPECT_TRUE(description.ends_with("\n\nДокладні відомості є у звіті.")) << description;
  EXPECT_FALSE(app->widgets.secondary->isHidden());
  EXPECT_EQ(text(app->widgets.secondary), "Переглянути звіт");
  EXPECT_EQ(logged("ui.error").size(), 1u);
  EXPECT_EQ(outbox().count("operation.failed"), 1u);
  shoot(window.get(), "app_error");

  // Counts the ZIP files next to the error's report; the comparison adds 1 or 0 for each entry of
  // the folder.
  const auto reports = [&] {
    std::size_t count = 0;
    for (const auto& item : fs::directory_iterator(app->report_archive()->parent_path())) {
      count += item.path().extension() == ".zip";
    }
    return count;
  };
  // Copied before the link is clicked, so that the window is compared with the report written for
  // the error itself.
  const fs::path written = *app->report_archive();
  app->widgets.secondary->click();
  ASSERT_TRUE(app->report_window());
  // Equal hashes mean that the window shows the archive already on disk and not one built afresh.
  EXPECT_EQ(app->report_window()->snapshot().sha256(), sha256_hex(files::read_bytes(written)));
  EXPECT_EQ(reports(), 1u) << "the report of the error is shown, no new one written";
  app->report_window()->close();

  // "Перевірити ще раз" inspects the same installation again, with the packs
  // of the last scan; the menu's entry scans anew.
  click_primary();
  EXPECT_FALSE(app->error_pending());
  expect_card("МОЖНА ВСТАНОВИТИ", "Український переклад доступний", "Установити українську");
  menu_entry("Перевірити ще раз")->trigger();
  settle();
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
}

// Sending a report keeps the window busy only while it is sent: then the
// card is the settled state's again, its button, its link and its report.
TEST_F(AppTest, ASentReportLeavesTheCardAsItWas) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  // Holds back its reply until release(), which keeps the upload running for as long as the busy
  // card is being checked.
  test::HeldReportSite reports;
  const auto send_report = [&] {
    ASSERT_TRUE(app->report_window());
    app->report_window()->send();
    EXPECT_EQ(text(app->widgets.state_label), "ВИКОНУЄМО");
    EXPECT_FALSE(app->widgets.primary->isEnabled());
    // The receipt names the hash of the snapshot that was sent, so it has to be built from the
    // window now open.
    reports.release(201, test::HeldReportSite::receipt("1b4e28ba-2fa1-41d2-883f-0016d3cca427",
                                                       app->report_window()->snapshot().sha256()));
    ASSERT_TRUE(wait_until([&] { return !app->busy(); }));
    // The app is no longer busy, so the dialog accepts the close and deletes itself. The second
    // round opens a new one.
    app->report_window()->close();
  };

  menu_entry("Переглянути й надіслати звіт…")->trigger();
  send_report();
  expect_card("МОЖНА ВСТАНОВИТИ", "Український переклад доступний", "Установити українську");
  EXPECT_TRUE(app->widgets.secondary->isHidden());

  // Without its pack the install fails, which gives the second round an error card with a link and
  // a report to preserve.
  fs::remove(temp / "packages" / (A + ".olva-lang.zip"));
  click_primary();
  expect_card("ПОТРІБНА УВАГА", "Операцію не завершено", "Перевірити ще раз");
  // Kept as a copy, to show at the end that sending did not replace the error's report with
  // another.
  const std::optional<fs::path> report = app->report_archive();
  ASSERT_TRUE(report);
  app->widgets.secondary->click();
  send_report();
  expect_card("ПОТРІБНА УВАГА", "Операцію не завершено", "Перевірити ще раз");
  EXPECT_FALSE(app->widgets.secondary->isHidden());
  EXPECT_TRUE(app->widgets.secondary->isEnabled());
  EXPECT_EQ(text(app->widgets.secondary), "Переглянути звіт");
  EXPECT_EQ(app->report_archive(), report);
  shoot(window.get(), "app_error_after_report_sent");
}

TEST_F(AppTest, ARequestedActionRunsOnlyWhileTheInspectionAllowsIt) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  install(write_pack(A));
  // The helper install() bypasses the app, so the test sets the value that an install through the
  // app leaves behind.
  platform::set_registry_value(Hive::current_user, View::native,
                               "Software\\SolidWorks\\SOLIDWORKS 2024\\General",
                               desktop_preferences::VALUE_NAME, RegistryValue::dword_value(1));

  // The translation is installed already: an update is no longer possible.
  start({.target = sw.folder, .action = "update", .operation_id = OPERATION});
  expect_card("ГОТОВО", "Українська мова встановлена", "Готово");
  // The refused request is dropped, and the card shows the plain state of the installation.
  EXPECT_FALSE(app->requested_action());
  EXPECT_TRUE(logged("action.requested").empty());
  const auto records = outbox();
  // A refusal also gets an outcome: a failure is recorded under the id and the action that were
  // passed in.
  const auto failed = records.find("operation.failed");
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->second["payload"]["data"]["operation_id"], OPERATION);
  EXPECT_EQ(failed->second["payload"]["data"]["action"], "update");
  app.reset();
  window.reset();

  // An install asked for while installed installs again, under the passed id.
  start({.target = sw.folder, .action = "install", .operation_id = OPERATION,
         .explicit_result = true});
  expect_card("ГОТОВО", "Українська мова встановлена", "Готово");
  // The log covers both starts, so a single entry also confirms that the refused update was not
  // logged as a request.
  ASSERT_EQ(logged("action.requested").size(), 1u);
  EXPECT_EQ(logged("action.requested")[0]["action"], "install");
  EXPECT_EQ(logged("worker.refreshed.completed").size(), 1u);
}

TEST_F(AppTest, TheReleaseBuildHandsTheActionToAnElevatedCopy) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  std::vector<std::vector<std::string>> started;
  std::uint32_t answer = 0;
  // Assigned before start(), which hands it to App. The function records its arguments instead of
  // starting a process, and reads answer at the time of the call, so the test can change the reply
  // between clicks.
  elevation = {true, [&](const std::vector<std::string>& arguments) {
                 started.push_back(arguments);
                 return platform::ElevatedStart{answer == 0, answer};
               }};
  start();

  // Declined at the prompt: the error state, and a cancellation.
  answer = desktop_app::ELEVATION_CANCELLED;
  click_primary();
  ASSERT_EQ(started.size(), 1u);
  // The id is made when the action is requested, so the test takes it from its place after
  // --operation-id and checks everything around it.
  const std::string operation_id = started[0][5];
  EXPECT_EQ(started[0],
            (std::vector<std::string>{"--action", "install", "--target",
                                      files::path_text(sw.target), "--operation-id", operation_id,
                                      "--installer-id", feedback->installer_id(), "--statistics",
                                      "on", "--parent-session", session->id()}));
  expect_card("ПОТРІБНА УВАГА", "Операцію не завершено", "Перевірити ще раз");
  EXPECT_NE(text(app->widgets.description).find("(код Windows: 1223)"), std::string::npos);
  // A declined prompt is recorded as a cancellation, although the card shows the error state.
  EXPECT_EQ(outbox().count("operation.cancelled"), 1u);
  EXPECT_EQ(sw.read("sldresu.dll"), english_dll(VERSION)) << "nothing ran in place";
  const auto results = logged("elevation.result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["success"], false);
  EXPECT_EQ(results[0]["winerror"], 1223);

  // Started: this window closes, the elevated copy acts.
  click_primary();  // "Перевірити ще раз"
  // Zero makes the fake start succeed. Two clicks are needed: the first leaves the error state and
  // the second asks for the install again.
  answer = 0;
  click_primary();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(window->isVisible());
}

// F5 checks again; when work ends the keyboard is on the primary button;
// the card's text can be selected and copied.
TEST_F(AppTest, TheKeyboardReachesTheCard) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  EXPECT_EQ(window->focusWidget(), app->widgets.primary);
  EXPECT_TRUE(app->widgets.description->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  // With the pack gone a new scan must give a different card, which shows that F5 scans and does
  // not just redraw.
  fs::remove(temp / "packages" / (A + ".olva-lang.zip"));
  QShortcut* refresh = nullptr;
  // Found by its key and activated directly, so the test does not depend on a key press reaching
  // the window.
  for (QShortcut* shortcut : window->findChildren<QShortcut*>()) {
    if (shortcut->key() == QKeySequence(Qt::Key_F5)) refresh = shortcut;
  }
  ASSERT_NE(refresh, nullptr);
  emit refresh->activated();
  settle();
  expect_card("ПОТРІБЕН ПЕРЕКЛАД", "Переклад для цієї збірки не знайдено",
              "Підготувати файли для відправлення");
}

// The menu button is named for screen readers without its arrow, and the
// window carries the program's icon. (That each new state is announced
// needs a platform with an accessibility bridge; the offscreen one has none.)
TEST_F(AppTest, TheWindowIsNamedForScreenReadersAndCarriesTheIcon) {
  start();
  EXPECT_EQ(app->widgets.menu_button->accessibleName(), "Додатково");
  EXPECT_FALSE(window->windowIcon().isNull());
  // An icon can be non-null and still hold no picture; the list of sizes shows that its image was
  // really loaded.
  EXPECT_FALSE(QApplication::windowIcon().availableSizes().isEmpty());
}

TEST_F(AppTest, ClosingWhileBusyIsRefused) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  start();
  // Confirms the notice before the collection, so that the click starts work that lasts.
  prompts.answer_next("ok");
  app->widgets.primary->click();  // the collection runs
  ASSERT_TRUE(app->busy());
  window->close();
  EXPECT_TRUE(window->isVisible());
  ASSERT_FALSE(prompts.shown().empty());
  EXPECT_EQ(prompts.shown().back().title, "Операція триває");
  EXPECT_EQ(prompts.shown().back().text, "Дочекайтеся завершення поточної операції.");
  settle();
  // The same close is accepted once the work has ended, so the refusal came from the busy state
  // alone.
  window->close();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(AppTest, TheWindowGrowsToItsContentAndNeverShrinks) {
  start();
  // Below the smallest size, so fitting brings the window to 700 × 460. The larger size set next
  // has to survive the same call.
  window->resize(500, 300);
  app->fit_window();
  EXPECT_EQ(window->size(), QSize(700, 460));
  window->resize(900, 700);
  app->fit_window();
  EXPECT_EQ(window->size(), QSize(900, 700));
  // A long text asks for more height than the minimum.
  window->resize(700, 460);
  app->widgets.description->setText(QString("Довгий опис. ").repeated(80));
  app->fit_window();
  // The long text wraps at the present width, so the window gains height and no width.
  EXPECT_EQ(window->width(), 700);
  EXPECT_GT(window->height(), 460);
}

// On a low screen (1366 × 768 at 150 %: 910 × 512 pixels of room) a long
// error does not push the buttons under the taskbar: its text scrolls in
// the card, while everything else stays in the window and the window on
// the screen. With room again, the whole text is shown.
TEST_F(AppTest, OnALowScreenTheDescriptionScrollsAndTheButtonsStay) {
  start();
  ValidationError long_error(
      QString("Файл пошкоджено або змінено іншою програмою. ").repeated(12).toStdString());
  app->show_error(long_error);
  const QRect screen(0, 0, 910, 512);
  // The screen is passed in, so the result does not depend on the display the test runs on. Events
  // are processed next, to let the layout settle before any geometry is read.
  app->fit_window(screen);
  QApplication::processEvents();

  const desktop_ui::Widgets& w = app->widgets;
  EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->frameGeometry().bottom();
  // The minimum has to give way too, or it would hold the window taller than the screen.
  EXPECT_LE(window->minimumHeight(), screen.height());
  EXPECT_TRUE(screen.contains(QRect(w.primary->mapToGlobal(QPoint(0, 0)), w.primary->size())));
  for (const QWidget* part : std::initializer_list<const QWidget*>{
           w.menu_button, w.state_label, w.title, w.description_area, w.primary, w.secondary,
           w.footer_note}) {
    EXPECT_TRUE(
        window->rect().contains(QRect(part->mapTo(window.get(), QPoint(0, 0)), part->size())))
        << part->metaObject()->className();
  }
  QScrollBar* bar = w.description_area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the text scrolls";
  // The visible height plus the scroll range must not exceed the label's height, so the label has
  // its full size inside the area and was not squeezed to fit.
  EXPECT_GE(w.description->height(), w.description_area->height() + bar->maximum());
  shoot(window.get(), "app_small_screen");

  // The keyboard scrolls the text it is on.
  w.description->setFocus();
  QTest::keyClick(w.description, Qt::Key_PageDown);
  EXPECT_GT(bar->value(), 0);

  // The taller screen lets the window grow again: there is nothing left to scroll and the area is
  // exactly as high as its text.
  app->fit_window(QRect(0, 0, 1366, 768));
  QApplication::processEvents();
  EXPECT_EQ(w.description_area->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(w.description_area->height(), w.description->height());
}

// Tab goes from the top of the window down, to the primary button before
// the link at its left; whatever is hidden or disabled is passed over, so
// a busy card leaves the keyboard on its text.
TEST_F(AppTest, TabGoesFromTheTopDownPassingOverWhatCannotBeUsed) {
  register_installation("SOLIDWORKS 2024", sw.folder);
  write_pack(A);
  start();
  const desktop_ui::Widgets& w = app->widgets;
  ASSERT_EQ(window->focusWidget(), w.primary);
  // One installation and no link: the choice and the link are hidden.
  EXPECT_EQ(tab_chain(window.get()),
            (std::vector<QWidget*>{w.menu_button, w.description, w.primary}));

  // A second installation brings the list into view, and the failed install below adds the link,
  // so all five stops take part.
  const Installation other = make_installation(temp / "SOLIDWORKS 2026", "34.4.1.1011",
                                               {{"sldresu.dll", english_dll("34.4.1.1011")}});
  register_installation("SOLIDWORKS 2026", other.folder);
  menu_entry("Перевірити ще раз")->trigger();
  settle();
  fs::remove(temp / "packages" / (A + ".olva-lang.zip"));
  click_primary();
  ASSERT_EQ(text(w.secondary), "Переглянути звіт");
  ASSERT_EQ(window->focusWidget(), w.primary);
  const std::vector<QWidget*> forward{w.secondary, w.menu_button, w.choice, w.description,
                                      w.primary};
  EXPECT_EQ(tab_chain(window.get()), forward);
  // Backwards gives the same stops in reverse, again closing with the primary button where it
  // began.
  EXPECT_EQ(
      tab_chain(window.get(), Qt::Key_Backtab),
      (std::vector<QWidget*>{w.description, w.choice, w.menu_button, w.secondary, w.primary}));

  // Set directly, without any work behind it, to look at the focus alone. The buttons and the list
  // are disabled, so the description is the one stop left.
  app->set_busy(true);
  EXPECT_EQ(window->focusWidget(), w.description);
  EXPECT_EQ(tab_chain(window.get()), std::vector<QWidget*>{w.description});
  app->set_busy(false);
  EXPECT_EQ(window->focusWidget(), w.primary);
  EXPECT_EQ(tab_chain(window.get()), forward);
}

TEST_F(AppTest, TheMenuFollowsTheState) {
  start();
  app->open_menu();
  EXPECT_FALSE(menu_entry("Установити з файлу…")->isEnabled());
  EXPECT_FALSE(menu_entry("Відновити оригінальну мову…")->isEnabled());
  EXPECT_FALSE(menu_entry("Відомості про встановлення…")->isEnabled());
  EXPECT_TRUE(menu_entry("Статистика встановлення…")->isEnabled());
  menu()->hide();

  // Without an installation, a pack file cannot be installed.
  app->choose_file();
  EXPECT_EQ(prompts.shown().back().text, "Спершу виберіть установлену SOLIDWORKS.");

  register_installation("SOLIDWORKS 2024", sw.folder);
  // Installed behind the running app's back, so the menu changes only after the new scan.
  install(write_pack(A));
  menu_entry("Перевірити ще раз")->trigger();
  settle();
  app->open_menu();
  EXPECT_TRUE(menu_entry("Установити з файлу…")->isEnabled());
  EXPECT_TRUE(menu_entry("Відновити оригінальну мову…")->isEnabled());
  EXPECT_TRUE(menu_entry("Відомості про встановлення…")->isEnabled());
  menu()->hide();

  menu_entry("Відомості про встановлення…")->trigger();
  EXPECT_EQ(prompts.shown().back().title, "Відомості про встановлення");
  // The installed and the available pack carry the same id because pack A is still in the packs
  // folder.
  EXPECT_EQ(prompts.shown().back().text,
            "SOLIDWORKS 2024 SP5\nЗбірка: 32.5.0.48\nПапка: " + files::path_text(sw.folder) +
                "\nУстановлений пакет: " + A + "\nДоступний пакет: " + A);

  // A pack file picked by hand, for another build: refused with its reason.
  const fs::path other = temp / "other.olva-lang.zip";
  const Payloads files{{"sldresu.dll", "MZ other"}};
  Json manifest = manifest_for(sw, B, files);
  manifest["application_version"] = "33.0.0.1";
  make_pack(manifest, files).write(other);
  prompts.answer_next(other.string());
  menu_entry("Установити з файлу…")->trigger();
  settle();
  // The file dialog is still the last prompt shown: the refusal appears on the card and not in a
  // message box.
  EXPECT_EQ(prompts.shown().back().title, "Мовний пакет OLVA-ZUD");
  EXPECT_EQ(prompts.shown().back().types,
            (std::vector<desktop_prompts::FileType>{{"Мовний пакет OLVA-ZUD", "*.olva-lang.zip"},
                                                    {"ZIP-архів", "*.zip"}}));
  EXPECT_EQ(text(app->widgets.state_label), "ПОТРІБНА УВАГА");
  // The refused pack has not touched the installation, which still holds the content of A.
  EXPECT_EQ(sw.read("sldresu.dll"), "MZ translated " + A);
}

}  // namespace
}  // namespace olva::test
