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

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "pe/pe_resources.h"

namespace olva::prepare_catalogs {

// The contexts of the texts are kept as plain values until a CatalogEntry
// record is asked for: a DLL holds thousands of texts, and building their
// JSON records costs several times more than reading them out of the DLL.
// The texts of a leaf share one context of the leaf, and each names its
// own place in it, so that an entry stays small.

// The name and language of a string table block, whose name is its number.
struct StringBlockContext {
  pe::ResourceId block_id;
  pe::ResourceId language_id;
};

struct StringSlotContext {
  std::shared_ptr<const StringBlockContext> block;
  std::int64_t slot = 0;
  std::int64_t string_id = 0;
};

struct DialogFont {
  std::string name;
  std::int64_t point_size = 0;
};

struct DialogControl {
  std::int64_t index = 0;
  std::int64_t id = 0;  // as stored, unsigned
  pe::ResourceId window_class;
  std::int64_t style = 0;
  std::array<std::int64_t, 4> bounds{};  // x, y, width, height
};

// One dialog and those of its controls that have a text.
struct DialogContext {
  pe::ResourceId resource_name;
  pe::ResourceId language_id;
  bool extended = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<DialogFont> font;
  std::vector<DialogControl> controls;
};

struct DialogTextContext {
  std::shared_ptr<const DialogContext> dialog;
  std::optional<std::uint32_t> control;  // its place in dialog->controls; none for the title
};

struct MenuItem {
  std::optional<std::int64_t> command_id;  // none for a classic popup
  std::vector<std::int64_t> position;
  bool popup = false;
};

// One menu and those of its items that have a text.
struct MenuContext {
  pe::ResourceId resource_name;
  pe::ResourceId language_id;
  std::vector<MenuItem> items;
};

struct MenuItemContext {
  std::shared_ptr<const MenuContext> menu;
  std::size_t item = 0;  // its place in menu->items
};

// One text of a DLL. Its CatalogEntry record (translatable, untranslated)
// is what to_json makes of it.
struct DllEntry {
  std::string id;
  std::string source;
  // The fields of the rich tooltip resource bring their context as a record.
  std::variant<StringSlotContext, DialogTextContext, MenuItemContext, Json> context;
};
void to_json(Json& record, const DllEntry& entry);

// The entries of a DLL, in leaf order and within a leaf in template order.
// The whole list converts to the list of CatalogEntry records (to_json),
// and indexing gives the record of one entry.
class DllEntries {
 public:
  DllEntries() = default;
  explicit DllEntries(std::vector<DllEntry> items) : items_(std::move(items)) {}

  const std::vector<DllEntry>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Json operator[](std::size_t index) const { return items_.at(index); }

 private:
  std::vector<DllEntry> items_;
};
void to_json(Json& records, const DllEntries& entries);

// One leaf in the inventory of a DLL: its summary and the number of
// entries it gave. Its record (to_json) is the leaf's record with
// "entries" added last.
struct InventoryItem {
  pe::LeafSummary leaf;
  std::size_t entries = 0;
};
void to_json(Json& record, const InventoryItem& item);

struct DllCatalog {
  DllEntries entries;
  std::vector<InventoryItem> inventory;  // every leaf, in leaf order
};

// Reads of the file what its resources need, once (pe::ResourceFile).
// Leaves that fail to decode (ValidationError, StructureError, TypeError)
// are collected and refuse the DLL with ValidationError "Unsupported or
// malformed resources in {file name}: [{'type': 5, 'name': 101, 'language':
// 1033, 'error': '...'}, ...]"; any other failure, and any failure of the
// resource section itself, ends the call at once.
DllCatalog dll_catalog(const std::filesystem::path& path);
// The same over a DLL held in memory; `file_name` names it in the refusal.
DllCatalog dll_catalog_of(std::string_view file_name, std::string_view bytes);

// The title and control texts of one dialog leaf (classic or extended), as
// CatalogEntry records.
Json dialog_entries(const pe::ResourceLeafView& resource);
// The item texts of one menu leaf (classic or extended), as CatalogEntry
// records.
Json menu_entries(const pe::ResourceLeafView& resource);

// New texts (UTF-8) by entry identifier.
using TextTargets = std::unordered_map<std::string, std::string>;

// The data of one leaf with the texts of the targeted entries replaced, or
// nothing when the leaf holds none of them (the leaf then stays as it is).
// Only the identifiers that the leaf's own entries have count; any other
// target is ignored, so the targets of a whole DLL can be passed to each
// of its leaves.
//
// The leaf is read as its extraction reads it, and a leaf that extraction
// refuses fails here the same way. A string table slot takes the target's
// code units, NUL characters included (file-dialog filters). In dialog and
// menu templates every byte other than the replaced texts and the
// alignment padding is kept as stored; the padding is written as zeros for
// the positions the new texts give. A target that its field cannot store
// (a NUL in a zero-terminated text, a control text beginning with U+FFFF,
// invalid UTF-8, a slot of more than 65535 units) fails with
// ValidationError "{id}: ...". An empty target stores an empty text, which
// is no entry any more. The rich tooltip resource is rewritten by
// rich_tooltips::rewrite, with its checks of the targets.
std::optional<std::string> rewrite_leaf(const pe::ResourceLeafView& leaf,
                                        const TextTargets& targets);

}  // namespace olva::prepare_catalogs
