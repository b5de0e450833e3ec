// Listing and copying the folder trees of the translators' side. Every list
// of files comes out in one order that neither the letter case of the names
// nor the file system's own order decides.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace olva::file_tree {

namespace fs = std::filesystem;

struct ListedFile {
  std::vector<std::string> key;  // the relative path's components, lower-cased
  std::string name;              // relative, forward slashes
  fs::path path;
};

struct ListOptions {
  // Leaves out the engine's store folder at any depth.
  bool leave_out_store = false;
  // Walks into links to folders; links to files are always taken as files.
  bool follow_folder_links = false;
};

// Every regular file below `root` (links followed), sorted component by
// component in lower case, the exact text only separating names that differ
// in case alone.
std::vector<ListedFile> sorted_files(const fs::path& root, ListOptions options = {});

// Copies the tree below `from` to `to` (which must not exist; its missing
// parents are created): folders, empty ones included, and regular files
// with their contents and modification times, links to files or folders
// copied as what they point to. The times of the folders are copied once
// they are filled. With `leave_out_store`, the engine's store folder at any
// depth is not copied.
void copy_tree(const fs::path& from, const fs::path& to, bool leave_out_store = false);

}  // namespace olva::file_tree
