#include "catalogs/dll_catalog.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hashing.h"
#include "base/text.h"
#include "catalogs/prepare_catalogs.h"
#include "catalogs/rich_tooltips.h"

namespace olva::prepare_catalogs {
namespace {

using namespace std::string_view_literals;

constexpr std::uint32_t MENU = 4;
constexpr std::uint32_t DIALOG = 5;
constexpr std::uint32_t STRING_TABLE = 6;
constexpr std::uint16_t FONT_FLAG = 64;
constexpr std::uint16_t LAST_ITEM = 128;
constexpr std::uint16_t CLASSIC_POPUP = 16;
constexpr std::uint16_t EXTENDED_POPUP = 1;

bool is_type(const pe::ResourceLeafView& leaf, std::uint32_t type) {
  const auto* number = std::get_if<std::uint32_t>(&leaf.type);
  return number && *number == type;
}

// A number in decimal, a text as it is.
std::string id_text(const pe::ResourceId& id) {
  if (const auto* number = std::get_if<std::uint32_t>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

// A text as a quoted literal inside the refusal message: in apostrophes,
// with the backslash, the apostrophe and control characters escaped, so
// that each record's fields can be told apart whatever the texts hold.
std::string literal(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string written(const pe::ResourceId& id) {
  if (const auto* number = std::get_if<std::uint32_t>(&id)) return std::to_string(*number);
  return literal(std::get<std::string>(id));
}

struct LeafError {
  const pe::ResourceLeafView* leaf;
  std::string message;
};

std::string refusal(std::string_view file_name, const std::vector<LeafError>& errors) {
  std::string list = "[";
  for (const LeafError& error : errors) {
    if (list.size() > 1) list += ", ";
    list += "{'type': " + written(error.leaf->type) + ", 'name': " + written(error.leaf->name) +
            ", 'language': " + written(error.leaf->language) +
            ", 'error': " + literal(error.message) + "}";
  }
  return "Unsupported or malformed resources in " + std::string(file_name) + ": " + list + "]";
}

// The first string id of a block: block n holds the ids (n - 1) * 16 to
// (n - 1) * 16 + 15. Only a numbered block has one.
std::int64_t first_string_id(const pe::ResourceLeafView& leaf) {
  const auto* block = std::get_if<std::uint32_t>(&leaf.name);
  if (!block) {
    throw TypeError("String table block name is not a number: " + std::get<std::string>(leaf.name));
  }
  return (static_cast<std::int64_t>(*block) - 1) * 16;
}

// "<kind>/<language>/<name>/": what the identifiers of a leaf's texts begin
// with.
std::string leaf_prefix(std::string_view kind, const pe::ResourceLeafView& leaf) {
  std::string prefix(kind);
  prefix += '/';
  prefix += id_text(leaf.language);
  prefix += '/';
  prefix += id_text(leaf.name);
  prefix += '/';
  return prefix;
}

void append_number(std::string& out, std::int64_t number) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// Appends the entries of a string table as they are read and counts them,
// so that a block that fails half way keeps the entries before the fault.
void append_strings(const pe::ResourceLeafView& leaf, std::vector<DllEntry>& entries,
                    std::size_t& count) {
  pe::Reader reader(leaf.data);
  const std::string prefix = "string/" + id_text(leaf.language) + "/";
  std::shared_ptr<const StringBlockContext> block;
  for (std::int64_t slot = 0; slot < 16; ++slot) {
    const std::uint16_t units = reader.word();
    std::string source = text::utf16_bytes_to_utf8(reader.read(2 * std::int64_t{units}));
    if (source.empty()) continue;
    const std::int64_t string_id = first_string_id(leaf) + slot;
    std::string id = prefix;
    append_number(id, string_id);
    if (!block) block = std::make_shared<StringBlockContext>(leaf.name, leaf.language);
    entries.emplace_back(std::move(id), std::move(source),
                         StringSlotContext{block, slot, string_id});
    ++count;
  }
  reader.finish();
}

// Appends the title and control texts of a dialog and returns how many.
std::size_t append_dialog(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries) {
  pe::Reader reader(resource.data);
  auto dialog = std::make_shared<DialogContext>();
  dialog->resource_name = resource.name;
  dialog->language_id = resource.language;
  dialog->extended = resource.data.starts_with("\x01\x00\xFF\xFF"sv);
  std::int64_t style, controls;
  if (dialog->extended) {
    // version, signature, help ID, extended style, style, controls, x, y, width, height
    const auto header = reader.unpack("HHIIIHhhhh");
    style = header[4];
    controls = header[5];
    dialog->width = header[8];
    dialog->height = header[9];
  } else {
    // style, extended style, controls, x, y, width, height
    const auto header = reader.unpack("IIHhhhh");
    style = header[0];
    controls = header[2];
    dialog->width = header[5];
    dialog->height = header[6];
  }
  reader.name();  // menu
  reader.name();  // window class
  std::string title = reader.text();
  if (style & FONT_FLAG) {
    const std::uint16_t point_size = reader.word();
    if (dialog->extended) reader.unpack("HBB");  // weight, italic, character set
    dialog->font = DialogFont{reader.text(), point_size};
  }

  const std::string prefix = leaf_prefix("dialog", resource);
  const std::size_t before = entries.size();
  if (!title.empty()) {
    entries.emplace_back(prefix + "title", std::move(title), DialogTextContext{dialog, {}});
  }
  for (std::int64_t index = 0; index < controls; ++index) {
    reader.align(4);
    DialogControl control;
    control.index = index;
    if (dialog->extended) {
      // help ID, extended style, style, x, y, width, height, ID
      const auto fields = reader.unpack("IIIhhhhI");
      control.style = fields[2];
      control.bounds = {fields[3], fields[4], fields[5], fields[6]};
      control.id = fields[7];
    } else {
      // style, extended style, x, y, width, height, ID
      const auto fields = reader.unpack("IIhhhhH");
      control.style = fields[0];
      control.bounds = {fields[2], fields[3], fields[4], fields[5]};
      control.id = fields[6];
    }
    control.window_class = reader.name();
    pe::ResourceId text = reader.name();
    // The classic count includes its own two bytes; 1 asks for -1 bytes
    // and fails as a truncation.
    const std::int64_t extra = reader.word();
    if (dialog->extended) {
      reader.read(extra);
    } else if (extra != 0) {
      reader.read(extra - 2);
    }
    auto* words = std::get_if<std::string>(&text);
    if (!words || words->empty()) continue;
    std::string id = prefix;
    id += "control/";
    append_number(id, index);
    id += '/';
    append_number(id, control.id);
    const auto place = static_cast<std::uint32_t>(dialog->controls.size());
    dialog->controls.push_back(std::move(control));
    entries.emplace_back(std::move(id), std::move(*words), DialogTextContext{dialog, place});
  }
  reader.finish();
  return entries.size() - before;
}

// Appends the item texts of a menu and returns how many.
std::size_t append_menu(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries) {
  pe::Reader reader(resource.data);
  const auto header = reader.unpack("HH");  // version, offset
  const std::int64_t version = header[0];
  if (version != 0 && version != 1) {
    throw ValidationError("Unsupported menu version " + std::to_string(version));
  }
  const bool extended = version == 1;
  reader.read(header[1]);

  const std::string prefix = leaf_prefix("menu", resource);
  const std::size_t before = entries.size();
  auto menu = std::make_shared<MenuContext>();
  menu->resource_name = resource.name;
  menu->language_id = resource.language;
  // The position of the next item, and for each open submenu whether its
  // popup was the last item of its own level. A loop, not recursion: the
  // depth of a crafted template is bounded only by its size.
  std::vector<std::int64_t> position{0};
  std::vector<bool> popup_was_last;
  while (!position.empty()) {
    std::uint16_t flags;
    std::optional<std::int64_t> command_id;
    bool popup;
    std::string text;
    if (extended) {
      reader.align(4);
      const auto item = reader.unpack("IIIH");  // type, state, ID, flags
      command_id = item[2];
      flags = static_cast<std::uint16_t>(item[3]);
      text = reader.text();
      popup = flags & EXTENDED_POPUP;
      if (popup) {
        reader.align(4);
        reader.unpack("I");  // help ID
      }
    } else {
      flags = reader.word();
      popup = flags & CLASSIC_POPUP;
      if (!popup) command_id = reader.word();
      text = reader.text();
    }

    if (!text.empty()) {
      std::string id = prefix;
      for (std::size_t level = 0; level < position.size(); ++level) {
        if (level > 0) id += '/';
        append_number(id, position[level]);
      }
      menu->items.push_back(MenuItem{command_id, position, popup});
      entries.emplace_back(std::move(id), std::move(text),
                           MenuItemContext{menu, menu->items.size() - 1});
    }

    if (popup) {
      popup_was_last.push_back(flags & LAST_ITEM);
      position.push_back(0);
      continue;
    }
    bool level_ends = flags & LAST_ITEM;
    while (level_ends) {
      position.pop_back();
      if (position.empty()) break;
      level_ends = popup_was_last.back();
      popup_was_last.pop_back();
    }
    if (!position.empty()) ++position.back();
  }
  reader.finish();
  return entries.size() - before;
}

// Appends the fields of the rich tooltip resource and returns how many.
std::size_t append_tooltips(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries) {
  std::vector<rich_tooltips::TooltipField> fields = rich_tooltips::extract(resource).fields;
  for (rich_tooltips::TooltipField& field : fields) {
    entries.emplace_back(std::move(field.id), std::move(field.source), std::move(field.context));
  }
  return fields.size();
}

Json records_of(const std::vector<DllEntry>& entries) {
  Json records = Json::array();
  for (const DllEntry& item : entries) records.push_back(item);
  return records;
}

// The records of what `append` appends for one leaf.
template <class Append>
Json records_of_leaf(const pe::ResourceLeafView& resource, Append append) {
  std::vector<DllEntry> entries;
  append(resource, entries);
  return records_of(entries);
}

Json context_record(const StringSlotContext& slot) {
  Json context = Json::object();
  context["resource_type"] = STRING_TABLE;
  context["block_id"] = pe::resource_id_json(slot.block->block_id);
  context["slot"] = slot.slot;
  context["string_id"] = slot.string_id;
  context["language_id"] = pe::resource_id_json(slot.block->language_id);
  return context;
}

Json context_record(const DialogTextContext& text) {
  const DialogContext& dialog = *text.dialog;
  Json context = Json::object();
  context["resource_type"] = DIALOG;
  context["resource_name"] = pe::resource_id_json(dialog.resource_name);
  context["language_id"] = pe::resource_id_json(dialog.language_id);
  context["extended"] = dialog.extended;
  context["dialog_size"] = Json::array({dialog.width, dialog.height});
  context["font"] = nullptr;
  if (dialog.font) {
    context["font"]["name"] = dialog.font->name;
    context["font"]["point_size"] = dialog.font->point_size;
  }
  if (!text.control) {
    context["role"] = "title";
    return context;
  }
  const DialogControl& control = dialog.controls[*text.control];
  context["role"] = "control";
  context["control_index"] = control.index;
  context["control_id"] = control.id;
  context["class"] = pe::resource_id_json(control.window_class);
  context["style"] = control.style;
  context["bounds"] = control.bounds;
  return context;
}

Json context_record(const MenuItemContext& text) {
  const MenuContext& menu = *text.menu;
  const MenuItem& item = menu.items[text.item];
  Json context = Json::object();
  context["resource_type"] = MENU;
  context["resource_name"] = pe::resource_id_json(menu.resource_name);
  context["language_id"] = pe::resource_id_json(menu.language_id);
  context["command_id"] = item.command_id ? Json(*item.command_id) : Json(nullptr);
  context["position"] = item.position;
  context["popup"] = item.popup;
  return context;
}

Json context_record(const Json& record) {
  return record;
}

DllCatalog catalog_of_leaves(std::string_view file_name,
                             const std::vector<pe::ResourceLeafView>& leaves) {
  std::vector<DllEntry> entries;
  // A string table holds at most 16 texts, and templates seldom many more:
  // room for that many per leaf spares moving the entries as the list grows.
  entries.reserve(leaves.size() * 16);
  std::vector<InventoryItem> inventory;
  inventory.reserve(leaves.size());
  std::vector<LeafError> errors;
  for (const pe::ResourceLeafView& leaf : leaves) {
    const std::size_t before = entries.size();
    std::size_t count = 0;
    try {
      if (is_type(leaf, STRING_TABLE)) {
        append_strings(leaf, entries, count);
      } else if (rich_tooltips::supports(leaf)) {
        count = append_tooltips(leaf, entries);
      } else if (is_type(leaf, MENU)) {
        count = append_menu(leaf, entries);
      } else if (is_type(leaf, DIALOG)) {
        count = append_dialog(leaf, entries);
      }
    } catch (const ValidationError& error) {
      errors.push_back({&leaf, error.message()});
    } catch (const StructureError& error) {
      errors.push_back({&leaf, error.message()});
    } catch (const TypeError& error) {
      errors.push_back({&leaf, error.message()});
    }
    // A string table that fails keeps the entries read before the fault;
    // a template gives all its entries or none.
    if (!is_type(leaf, STRING_TABLE)) entries.resize(before + count);
    inventory.push_back({pe::leaf_summary(leaf), count});
  }
  if (!errors.empty()) throw ValidationError(refusal(file_name, errors));
  return DllCatalog{DllEntries(std::move(entries)), std::move(inventory)};
}

}  // namespace

void to_json(Json& record, const DllEntry& item) {
  record =
      entry(item.id, item.source,
            std::visit([](const auto& context) { return context_record(context); }, item.context));
}

void to_json(Json& record, const InventoryItem& item) {
  record = item.leaf;
  record["entries"] = item.entries;
}

void to_json(Json& records, const DllEntries& entries) {
  records = records_of(entries.items());
}

Json dialog_entries(const pe::ResourceLeafView& resource) {
  return records_of_leaf(resource, append_dialog);
}

Json menu_entries(const pe::ResourceLeafView& resource) {
  return records_of_leaf(resource, append_menu);
}

DllCatalog dll_catalog(const std::filesystem::path& path) {
  const pe::ResourceFile file(path);
  return catalog_of_leaves(files::path_text(path.filename()), file.leaves());
}

DllCatalog dll_catalog_of(std::string_view file_name, std::string_view bytes) {
  return catalog_of_leaves(file_name, pe::resource_leaves(bytes));
}

}  // namespace olva::prepare_catalogs
