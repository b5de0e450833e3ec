/*
 * Lists a folder tree in a fixed order and copies one with its modification times. Both functions
 * walk with a recursive iterator that yields a folder before its contents: the copy relies on this
 * to have each parent folder ready, and both use it to cut off the store folder before descending
 * into it.
 */
#include "catalogs/file_tree.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "installer/store.h"

namespace olva::file_tree {

namespace {

// Compares the last path component alone, case-folded on both sides, so the letter case on disk
// does not matter.
bool is_store(const fs::path& path) {
  static const std::string store = text::fold_case_full(package_install::STORE);
  return text::fold_case_full(files::path_text(path.filename())) == store;
}

}  // namespace

std::vector<ListedFile> sorted_files(const fs::path& root, ListOptions options) {
  const auto walk = options.follow_folder_links ? fs::directory_options::follow_directory_symlink
                                                : fs::directory_options::none;
  std::vector<ListedFile> listed;
  os_call([&] {
    for (auto it = fs::recursive_directory_iterator(root, walk);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& path = it->path();
      if (options.leave_out_store && is_store(path)) {
        // Skipping the entry alone would still walk into the folder; cancelling the pending
        // descent drops the whole subtree.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      ListedFile entry;
      entry.path = path;
      const fs::path relative = path.lexically_relative(root);
      // Compared as whole strings, "a-b/x" would come before "a/x" because "-" sorts below "/"; by
      // components, "a" comes before "a-b".
      for (const auto& part : relative) {
        entry.key.push_back(text::to_lower(files::path_text(part)));
      }
      entry.name = files::path_text(relative);
      std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
      listed.push_back(std::move(entry));
    }
  });
  std::sort(listed.begin(), listed.end(), [](const ListedFile& a, const ListedFile& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.name < b.name;
  });
  return listed;
}

void copy_tree(const fs::path& from, const fs::path& to, bool leave_out_store) {
  os_call([&] {
    fs::create_directories(to.parent_path());
    // create_directory returns false for a folder that is already there, so the copy only ever
    // fills a folder made by this call.
    if (!fs::create_directory(to)) {
      throw fs::filesystem_error("cannot copy a tree over a folder", to,
                                 std::make_error_code(std::errc::file_exists));
    }
    // The root pair is entered by hand because the iterator never yields the root itself.
    std::vector<std::pair<fs::path, fs::path>> folders{{from, to}};
    for (auto it = fs::recursive_directory_iterator(
             from, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path copy = to / it->path().lexically_relative(from);
      if (leave_out_store && is_store(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory()) {
        fs::create_directory(copy);
        folders.emplace_back(it->path(), copy);
      } else if (it->is_regular_file()) {
        fs::copy_file(it->path(), copy);
        files::copy_modified_time(it->path(), copy);
      }
    }
    // Filling a folder changes its time, so the deepest go first.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      files::copy_modified_time(folder->first, folder->second);
    }
  });
}

}  // namespace olva::file_tree
