// The translators' whole loop on a fixture installation: prepare a
// project, translate catalogs and the working copy, validate, build the
// pack, and install it with the engine.
#include "catalogs/language_pack.h"

#include "catalogs/catalog_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/json.h"
#include "base/zip.h"
#include "catalogs/translation_project.h"
#include "installer/operations.h"
#include "installer/package.h"
#include "installer/status.h"
#include "support/expect_error.h"
#include "support/installation_builder.h"
#include "support/pe_builder.h"
#include "support/temp_folder.h"

namespace olva::language_pack {
namespace {

using namespace std::string_literals;
using test::fails_with;
using Texts = std::vector<std::string>;

// Exactly 20 lowercase hexadecimal digits, as build demands; the refusals below try an upper-case
// id and one of 19 digits.
const char* const PACK_ID = "0123456789abcdef0123";
const fs::path PMDICTIONARY = fs::path(OLVA_CATALOG_TEST_DATA) / "pmdictionary.xaml";

// A DLL with a version and one text. The text is in slot 1 of string block 1, after an empty slot,
// so its only string entry is string/1033/1. The version is the same as that of the fixture
// installation.
std::string sldresu(const std::string& open) {
  return test::PeBuilder().version("32.5.0.48").string_table(1, {"", open}).build().bytes;
}

// Creates the folders on the way and removes an old file first, so that the same call can add a
// file or replace one. fs::remove does not mind a path that does not exist.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  files::write_new_durable(path, bytes);
}

// Changes the first occurrence only. If the text is not found, replace gets a position past the
// end and throws std::out_of_range, so a changed fixture stops the test instead of leaving the
// text as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// A new installation for each test, with two files whose texts the tests translate, an XML file,
// and a plain text file that a pack cannot carry.
class LanguagePackTest : public ::testing::Test {
 protected:
  // Declared before the installation, which is made inside this folder. Members are built in this
  // order and destroyed in reverse, so the folder outlives what is in it.
  test::TempFolder temp;
  test::Installation sw =
      test::make_installation(temp / "SW", "32.5.0.48",
                              {{"sldresu.dll", sldresu("&Open")},
                               {"pmdictionary.xaml", files::read_bytes(PMDICTIONARY)},
                               {"trans.xml", "<table><rec><english>Hole</english></rec></table>"},
                               {"sub/readme.txt", "text\n"}});

  // A prepared project of the installation as it is now.
  fs::path prepared(const std::string& name) {
    const fs::path project = temp / name;
    prepare_catalogs::prepare(sw.target, project);
    return project;
  }
};

// The callback changes the parsed document in place, and the whole catalog is then written again.
// Field names and positions are up to the callback.
void edit_catalog(const fs::path& path, const std::function<void(Json&)>& edit) {
  Json document = json::parse(files::read_bytes(path));
  edit(document);
  write(path, json::pretty(document));
}

// The one text of sldresu.dll translated in its catalog.
void translate_open(const fs::path& project, const std::string& status = "reviewed") {
  // The target is set whatever the status is. With "untranslated" the two contradict each other,
  // which one of the refusals below uses to get a finding from validate.
  edit_catalog(project / "translations/uk-UA/sldresu.dll.json", [&](Json& d) {
    d["entries"][0]["target"] = "&Відкрити";
    d["entries"][0]["status"] = status;
  });
}

// Follows one project from the installation to the pack and back into the same installation,
// checking at each stage the bytes that the next one depends on.
TEST_F(LanguagePackTest, PrepareTranslateValidatePackInstall) {
  const fs::path project = prepared("project");
  const fs::path catalogs = project / "translations/uk-UA";
  const fs::path working = project / "build/uk-UA/english";

  translate_open(project);
  edit_catalog(catalogs / "pmdictionary.xaml.json", [](Json& d) {
    d["entries"][0]["target"] = "Публікатор конфігурацій";
    d["entries"][0]["status"] = "reviewed";
  });
  // apply writes the DLL; XAML files are still edited by hand, and the
  // pack checks them against their catalog all the same.
  const std::vector<Json> applied = prepare_catalogs::apply(project);
  EXPECT_EQ(applied[1]["file"], "sldresu.dll");
  EXPECT_EQ(applied[1]["result"], "written");
  // Read back after apply, because these bytes are what the pack, the manifest and the installed
  // file are compared with further down.
  const std::string dll = files::read_bytes(working / "sldresu.dll");
  const std::string xaml = replaced(files::read_bytes(PMDICTIONARY), "Configuration Publisher",
                                    "Публікатор конфігурацій");
  write(working / "pmdictionary.xaml", xaml);
  const Json checked = prepare_catalogs::validate(project);
  EXPECT_EQ(checked["errors"], Json::array());
  // One entry from the DLL's catalog and one from the XAML file's.
  EXPECT_EQ(checked["translated_entries"], 2);

  const Json built = build(project, PACK_ID);
  const fs::path pack = project / "dist" / ("32.5.0.48-"s + PACK_ID + ".olva-lang.zip");
  const std::string digest = sha256_file(pack);
  // The whole result is compared, so a key that is added or missing fails too. The byte count is
  // the sum of the two changed files as they are in the working copy, not the size of the archive.
  EXPECT_EQ(built, Json({{"package", files::path_text(pack)},
                         {"sha256", digest},
                         {"package_id", PACK_ID},
                         {"application_version", "32.5.0.48"},
                         {"files", {"pmdictionary.xaml", "sldresu.dll"}},
                         {"bytes", xaml.size() + dll.size()}}));
  // The digest, two spaces and the bare file name: the form that sha256sum reads. The name has no
  // folder, so the two files can be moved together and still be checked.
  EXPECT_EQ(files::read_bytes(pack.string() + ".sha256"),
            digest + "  32.5.0.48-" + PACK_ID + ".olva-lang.zip\n");
  // The pack and its checksum file, with no temporary file left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(project / "dist"), {}), 2);

  zip::Reader archive(pack);
  Texts members;
  for (const zip::Member& member : archive.members()) members.push_back(member.name);
  // The order counts as well as the names: the manifest and the preview come before the files,
  // which are under files/.
  EXPECT_EQ(members, (Texts{"package.json", "preview.json", "files/pmdictionary.xaml",
                            "files/sldresu.dll"}));
  // Compared as text, which fixes the order of the keys as well as their values. Here bytes is the
  // size of the translated file and original_bytes the size of the file it replaces.
  EXPECT_EQ(json::line(json::parse(archive.read(*archive.find("preview.json")))),
            R"({"package_id": "0123456789abcdef0123", "application_version": "32.5.0.48", )"
            R"("changed_files": 2, "bytes": )" +
                std::to_string(xaml.size() + dll.size()) +
                R"(, "files": [{"path": "pmdictionary.xaml", "bytes": )" +
                std::to_string(xaml.size()) + R"(, "original_bytes": )" +
                std::to_string(files::read_bytes(PMDICTIONARY).size()) +
                R"(}, {"path": "sldresu.dll", "bytes": )" + std::to_string(dll.size()) +
                R"(, "original_bytes": )" + std::to_string(sldresu("&Open").size()) + "}]}");

  const package_install::LoadedPackage loaded = package_install::load_package(pack);
  // The expected manifest is made by the test support from the installation and the translated
  // bytes, so the pack is checked against something other than build's own result.
  EXPECT_EQ(json::line(loaded.manifest),
            json::line(test::manifest_for(sw, PACK_ID,
                                          {{"pmdictionary.xaml", xaml}, {"sldresu.dll", dll}})));
  // The manifest and payload come from the loaded archive and not from the project, so this
  // installs what a user would receive. The text file, which the pack does not carry, must stay as
  // it was.
  const Json installed = package_install::install(sw.target, loaded.manifest, loaded.payload);
  EXPECT_EQ(installed["status"], "installed");
  EXPECT_EQ(sw.read("sldresu.dll"), dll);
  EXPECT_EQ(sw.read("pmdictionary.xaml"), xaml);
  EXPECT_EQ(sw.read("sub/readme.txt"), "text\n");
  EXPECT_EQ(package_install::status(sw.target)["integrity"], "ok");

  // A pack is never written over.
  EXPECT_TRUE(fails_with<ValidationError>(
      [&] { build(project, PACK_ID); }, "The pack file already exists: " + files::path_text(pack)));
  // The second build has the same id and so the same file name. The digest shows that the refusal
  // left the first pack unchanged.
  EXPECT_EQ(sha256_file(pack), digest);
}

// One way to spoil a project: change is run on a freshly prepared project, and build must then
// fail with an error that contains the message.
struct Refusal {
  const char* name;
  std::string package_id;
  std::function<void(const fs::path& project)> change;
  std::string message;
};

// Each refusal must come before the output folder is made, so a failed build leaves no dist folder
// behind.
TEST_F(LanguagePackTest, RefusalsWriteNothing) {
  // This file is in the installation before any project is prepared, yet the case that adds the
  // same path to the working copy expects it to be unknown to the baseline. Preparing a project
  // must therefore leave the .olva-ukr folder out.
  sw.write(".olva-ukr/x.xaml", "<d/>");
  const auto working = [](const fs::path& project) { return project / "build/uk-UA/english"; };
  const auto translate_dll = [](const fs::path& project) {
    translate_open(project);
    prepare_catalogs::apply(project);
  };
  // Many cases translate the DLL first, so that the project has a valid change and the one named
  // fault is what stops the build. The malformed XML case expects only the file's path, since the
  // rest of that message is not fixed here.
  const std::vector<Refusal> cases = {
      {"upper-case id", "0123456789ABCDEF0123", translate_dll,
       "The package id must be 20 lowercase hexadecimal digits: 0123456789ABCDEF0123"},
      {"short id", "0123456789abcdef012", translate_dll,
       "The package id must be 20 lowercase hexadecimal digits: 0123456789abcdef012"},
      {"nothing changed", PACK_ID, [](const fs::path&) {},
       "The working copy changes no file of the baseline"},
      {"a text file changed", PACK_ID,
       [&](const fs::path& project) {
         // With the DLL translated there is something to pack, and the build must still stop at
         // the text file instead of leaving it out.
         translate_dll(project);
         write(working(project) / "sub/readme.txt", "текст\n");
       },
       "A pack cannot carry this changed file (only .dll and .xaml files, trans.xml and the "
       "supplemental XML files): sub/readme.txt"},
      {"a file added", PACK_ID,
       [&](const fs::path& project) {
         translate_dll(project);
         write(working(project) / "new.dll", "new");
       },
       "The working copy has a file that the baseline does not: new.dll"},
      {"a file removed", PACK_ID,
       [&](const fs::path& project) {
         translate_dll(project);
         fs::remove(working(project) / "trans.xml");
       },
       "The working copy lacks a file of the baseline: trans.xml"},
      {"the baseline changed", PACK_ID,
       [&](const fs::path& project) {
         // The edit is made to the project's stored originals, not to the working copy. Changes
         // are found by comparing with these, so an edited original must stop the build.
         translate_dll(project);
         write(project / "resources/original/solidworks-32.5.0.48/english/sldresu.dll", "edited");
       },
       "Baseline changed or missing: sldresu.dll"},
      {"a store file added", PACK_ID,
       [&](const fs::path& project) { write(working(project) / ".olva-ukr/x.xaml", "<e/>"); },
       "The working copy has a file that the baseline does not: .olva-ukr/x.xaml"},
      {"validate has findings", PACK_ID,
       [&](const fs::path& project) {
         // The DLL is written while the status is still "reviewed". Afterwards the status alone is
         // put back, so the working copy agrees with the target and the one finding is about the
         // status.
         translate_dll(project);
         translate_open(project, "untranslated");
       },
       "validate reports 1 finding(s); mend them before packing. The first: Translation status "
       "does not match target: sldresu.dll.json:string/1033/1"},
      {"a text file as the DLL", PACK_ID,
       [&](const fs::path& project) { write(working(project) / "sldresu.dll", "8 bytes!"); },
       "build/uk-UA/english/sldresu.dll: Not a PE file"},
      {"malformed XML", PACK_ID,
       [&](const fs::path& project) {
         // The closing table tag is left out.
         write(working(project) / "trans.xml", "<table><rec><english>Hole</english></rec>");
       },
       "build/uk-UA/english/trans.xml: "},
      {"a DLL edited outside its catalog", PACK_ID,
       [&](const fs::path& project) { write(working(project) / "sldresu.dll", sldresu("&Відкрити")); },
       "The working copy's texts differ from the catalogs in 1 place(s); run apply. The first: "
       "Text differs from its catalog: build/uk-UA/english/sldresu.dll:string/1033/1"},
  };
  // Gives each case its own project folder, from p1 to p12, so that the damage done by one case
  // cannot reach the next.
  int number = 0;
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const fs::path project = prepared("p" + std::to_string(++number));
    refusal.change(project);
    EXPECT_TRUE(test::fails_containing<Error>([&] { build(project, refusal.package_id); },
                                              refusal.message));
    EXPECT_FALSE(fs::exists(project / "dist"));
  }

  // From here on the caller names the pack file. The wrong ending is tried first, and the count of
  // two files further down shows that it left nothing in the folder.
  const fs::path project = prepared("named");
  translate_dll(project);
  EXPECT_TRUE(
      fails_with<ValidationError>([&] { build(project, PACK_ID, temp / "out" / "pack.zip"); },
                                  "A pack file name must end with .olva-lang.zip"));
  // The ending is accepted in upper case too, and the name keeps the case it was given.
  const Json built = build(project, PACK_ID, temp / "out" / "uk.OLVA-LANG.zip");
  // The result holds the resolved path of the folder, which can differ from the path passed in
  // when the temporary folder is reached through a link. The folder exists by now, as
  // fs::canonical requires.
  EXPECT_EQ(built["package"], files::path_text(fs::canonical(temp / "out") / "uk.OLVA-LANG.zip"));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "out"), {}), 2);
  // The returned package is not needed: loading throws if the pack cannot be read, and that fails
  // the test.
  package_install::load_package(temp / "out" / "uk.OLVA-LANG.zip");
}

}  // namespace
}  // namespace olva::language_pack
