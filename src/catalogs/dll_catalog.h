// The translatable texts of a language DLL: its string tables, dialog and
// menu templates and the rich tooltip resource, each text one catalog entry
// whose identifier names its exact place (resource, language, position),
// and an inventory of every resource leaf.
//
// Templates are decoded field by field; a template that is truncated,
// leaves non-zero bytes unparsed or holds invalid UTF-16 is a fault of its
// leaf. A DLL never yields a partial catalog: the faults of all its leaves
// are collected and the whole DLL is refused with one message listing them.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "pe/pe_resources.h"

namespace olva::prepare_catalogs {

struct DllCatalog {
  // CatalogEntry records in leaf order, within a leaf in template order.
  Json entries = Json::array();
  // Per leaf, in leaf order: type, name, language, codepage, bytes, sha256,
  // entries (the number of entries the leaf gave).
  Json inventory = Json::array();
};

// Reads the whole file once. Leaves that fail to decode (ValidationError,
// StructureError, TypeError) are collected and refuse the DLL with
// ValidationError "Unsupported or malformed resources in {file name}:
// [{'type': 5, 'name': 101, 'language': 1033, 'error': '...'}, ...]"; any
// other failure, and any failure of the resource section itself, ends the
// call at once.
DllCatalog dll_catalog(const std::filesystem::path& path);
// The same over a DLL held in memory; `file_name` names it in the refusal.
DllCatalog dll_catalog_of(std::string_view file_name, std::string_view bytes);

// The title and control texts of one dialog leaf (classic or extended).
Json dialog_entries(const pe::ResourceLeaf& resource);
// The item texts of one menu leaf (classic or extended).
Json menu_entries(const pe::ResourceLeaf& resource);

}  // namespace olva::prepare_catalogs
