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
#include "catalogs/xml_fields.h"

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

// ---- The template walks ----
//
// One parser per template form serves both extraction and rewriting: it
// reads the template field by field, makes the identifier of every
// non-empty text and hands it to a visitor with the text, where its code
// units lie and its place in the template; it also reports every alignment
// padding it skips. Extraction makes entries of the texts; a rewrite splices
// new texts into their spans and recomputes the padding behind them. So
// both read exactly the same grammar and refuse exactly the same leaves.

// How a text is stored, which decides how a new text is written back.
enum class TextField : std::uint8_t {
  counted,     // a string table slot: a u16 count of units, then the units
  terminated,  // units up to a zero unit
  name,        // the text of a name-or-ordinal field: terminated, and its
               // first unit must not be 0xFFFF, which would make it an ordinal
};

// The bytes of a text's code units in its leaf's data: without the count of
// a slot, which lies in the two bytes before `start`, and without the zero
// unit that ends a terminated text.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  TextField field = TextField::terminated;
};

// The place of a string table text.
struct StringSlot {
  std::int64_t slot = 0;
  std::int64_t string_id = 0;
};
// The place of a dialog's title.
struct DialogTitle {};

// Reads a text field and reports where its units lie.
std::string read_text(pe::Reader& reader, TextSpan& span) {
  span.start = reader.pos;
  std::string text = reader.text();
  span.end = reader.pos - 2;
  span.field = TextField::terminated;
  return text;
}

// Aligns the reader to 4 and reports the padding it skipped.
template <class Visit>
void align(pe::Reader& reader, Visit& visit) {
  const std::size_t from = reader.pos;
  reader.align(4);
  visit.padding(from, reader.pos);
}

// A string table: 16 slots, each a u16 count and that many units, then only
// zero bytes. Visits the non-empty slots in order (a failing block has
// visited those before its fault).
template <class Visit>
void walk_strings(const pe::ResourceLeafView& leaf, Visit& visit) {
  pe::Reader reader(leaf.data);
  const std::string prefix = "string/" + id_text(leaf.language) + "/";
  for (std::int64_t slot = 0; slot < 16; ++slot) {
    const std::uint16_t units = reader.word();
    const std::size_t start = reader.pos;
    std::string source = text::utf16_bytes_to_utf8(reader.read(2 * std::int64_t{units}));
    if (source.empty()) continue;
    const std::int64_t string_id = first_string_id(leaf) + slot;
    std::string id = prefix;
    append_number(id, string_id);
    visit.text(std::move(id), std::move(source), TextSpan{start, reader.pos, TextField::counted},
               StringSlot{slot, string_id});
  }
  reader.finish();
}

// A dialog template, classic or extended: reports its header and font to
// `visit.dialog` and `visit.font`, visits the title and the control texts
// in template order.
template <class Visit>
void walk_dialog(const pe::ResourceLeafView& resource, Visit& visit) {
  pe::Reader reader(resource.data);
  const bool extended = resource.data.starts_with("\x01\x00\xFF\xFF"sv);
  std::int64_t style, controls;
  if (extended) {
    // version, signature, help ID, extended style, style, controls, x, y, width, height
    const auto header = reader.unpack("HHIIIHhhhh");
    style = header[4];
    controls = header[5];
    visit.dialog(extended, header[8], header[9]);
  } else {
    // style, extended style, controls, x, y, width, height
    const auto header = reader.unpack("IIHhhhh");
    style = header[0];
    controls = header[2];
    visit.dialog(extended, header[5], header[6]);
  }
  reader.name();  // menu
  reader.name();  // window class
  TextSpan title_span;
  std::string title = read_text(reader, title_span);
  const std::string prefix = leaf_prefix("dialog", resource);
  if (!title.empty()) visit.text(prefix + "title", std::move(title), title_span, DialogTitle{});
  if (style & FONT_FLAG) {
    const std::uint16_t point_size = reader.word();
    if (extended) reader.unpack("HBB");  // weight, italic, character set
    visit.font(DialogFont{reader.text(), point_size});
  }

  for (std::int64_t index = 0; index < controls; ++index) {
    align(reader, visit);
    DialogControl control;
    control.index = index;
    if (extended) {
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
    const std::size_t text_start = reader.pos;
    pe::ResourceId text = reader.name();
    const std::size_t text_end = reader.pos - 2;
    // The classic count includes its own two bytes; 1 asks for -1 bytes
    // and fails as a truncation.
    const std::int64_t extra = reader.word();
    if (extended) {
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
    visit.text(std::move(id), std::move(*words), TextSpan{text_start, text_end, TextField::name},
               std::move(control));
  }
  reader.finish();
}

// A menu template, classic or extended: visits the item texts in template
// order.
template <class Visit>
void walk_menu(const pe::ResourceLeafView& resource, Visit& visit) {
  pe::Reader reader(resource.data);
  const auto header = reader.unpack("HH");  // version, offset
  const std::int64_t version = header[0];
  if (version != 0 && version != 1) {
    throw ValidationError("Unsupported menu version " + std::to_string(version));
  }
  const bool extended = version == 1;
  reader.read(header[1]);

  const std::string prefix = leaf_prefix("menu", resource);
  // The position of the next item, and for each open submenu whether its
  // popup was the last item of its own level. A loop, not recursion: the
  // depth of a crafted template is bounded only by its size.
  std::vector<std::int64_t> position{0};
  std::vector<bool> popup_was_last;
  const auto visit_item = [&](std::string& text, const TextSpan& span,
                              const std::optional<std::int64_t>& command_id, bool popup) {
    if (text.empty()) return;
    std::string id = prefix;
    for (std::size_t level = 0; level < position.size(); ++level) {
      if (level > 0) id += '/';
      append_number(id, position[level]);
    }
    visit.text(std::move(id), std::move(text), span, MenuItem{command_id, position, popup});
  };
  while (!position.empty()) {
    std::uint16_t flags;
    std::optional<std::int64_t> command_id;
    bool popup;
    std::string text;
    TextSpan span;
    if (extended) {
      align(reader, visit);
      const auto item = reader.unpack("IIIH");  // type, state, ID, flags
      command_id = item[2];
      flags = static_cast<std::uint16_t>(item[3]);
      text = read_text(reader, span);
      popup = flags & EXTENDED_POPUP;
      // The text is visited before the padding behind it, so that the
      // visitor sees the template in byte order.
      visit_item(text, span, command_id, popup);
      if (popup) {
        align(reader, visit);
        reader.unpack("I");  // help ID
      }
    } else {
      flags = reader.word();
      popup = flags & CLASSIC_POPUP;
      if (!popup) command_id = reader.word();
      text = read_text(reader, span);
      visit_item(text, span, command_id, popup);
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
}

// ---- Extraction ----

// Appends the entries of a string table as they are read and counts them,
// so that a block that fails half way keeps the entries before the fault.
class StringEntries {
 public:
  StringEntries(const pe::ResourceLeafView& leaf, std::vector<DllEntry>& entries,
                std::size_t& count)
      : leaf_(leaf), entries_(entries), count_(count) {}

  void text(std::string&& id, std::string&& source, TextSpan, StringSlot place) {
    if (!block_) block_ = std::make_shared<StringBlockContext>(leaf_.name, leaf_.language);
    entries_.emplace_back(std::move(id), std::move(source),
                          StringSlotContext{block_, place.slot, place.string_id});
    ++count_;
  }

 private:
  const pe::ResourceLeafView& leaf_;
  std::vector<DllEntry>& entries_;
  std::size_t& count_;
  std::shared_ptr<const StringBlockContext> block_;
};

void append_strings(const pe::ResourceLeafView& leaf, std::vector<DllEntry>& entries,
                    std::size_t& count) {
  StringEntries visit(leaf, entries, count);
  walk_strings(leaf, visit);
}

// The entries of a dialog share its context, which the walk fills in as it
// goes (the font comes after the title).
class DialogEntries {
 public:
  DialogEntries(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries)
      : entries_(entries), dialog_(std::make_shared<DialogContext>()) {
    dialog_->resource_name = resource.name;
    dialog_->language_id = resource.language;
  }

  void dialog(bool extended, std::int64_t width, std::int64_t height) {
    dialog_->extended = extended;
    dialog_->width = width;
    dialog_->height = height;
  }
  void font(DialogFont&& font) { dialog_->font = std::move(font); }
  void padding(std::size_t, std::size_t) {}
  void text(std::string&& id, std::string&& source, TextSpan, DialogTitle) {
    entries_.emplace_back(std::move(id), std::move(source), DialogTextContext{dialog_, {}});
  }
  void text(std::string&& id, std::string&& source, TextSpan, DialogControl&& control) {
    const auto place = static_cast<std::uint32_t>(dialog_->controls.size());
    dialog_->controls.push_back(std::move(control));
    entries_.emplace_back(std::move(id), std::move(source), DialogTextContext{dialog_, place});
  }

 private:
  std::vector<DllEntry>& entries_;
  std::shared_ptr<DialogContext> dialog_;
};

// Appends the title and control texts of a dialog and returns how many.
std::size_t append_dialog(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries) {
  const std::size_t before = entries.size();
  DialogEntries visit(resource, entries);
  walk_dialog(resource, visit);
  return entries.size() - before;
}

class MenuEntries {
 public:
  MenuEntries(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries)
      : entries_(entries), menu_(std::make_shared<MenuContext>()) {
    menu_->resource_name = resource.name;
    menu_->language_id = resource.language;
  }

  void padding(std::size_t, std::size_t) {}
  void text(std::string&& id, std::string&& source, TextSpan, MenuItem&& item) {
    menu_->items.push_back(std::move(item));
    entries_.emplace_back(std::move(id), std::move(source),
                          MenuItemContext{menu_, menu_->items.size() - 1});
  }

 private:
  std::vector<DllEntry>& entries_;
  std::shared_ptr<MenuContext> menu_;
};

// Appends the item texts of a menu and returns how many.
std::size_t append_menu(const pe::ResourceLeafView& resource, std::vector<DllEntry>& entries) {
  const std::size_t before = entries.size();
  MenuEntries visit(resource, entries);
  walk_menu(resource, visit);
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

// ---- Rewriting ----

// The bytes that store `target` in a field of the given form, or
// ValidationError naming the entry when the field cannot hold it.
std::string stored_text(const std::string& id, std::string_view target, TextField field) {
  std::string units;
  try {
    units = text::utf8_to_utf16_bytes(target);
  } catch (const DecodingError&) {
    throw ValidationError(id + ": the target is not valid UTF-8");
  }
  if (field == TextField::counted) {
    const std::size_t count = units.size() / 2;
    if (count > 0xFFFF) {
      throw ValidationError(id + ": the target has " + std::to_string(count) +
                            " UTF-16 units; a string table slot holds at most 65535");
    }
    std::string stored;
    stored.reserve(2 + units.size());
    stored += static_cast<char>(count & 0xFF);
    stored += static_cast<char>(count >> 8);
    return stored + units;
  }
  // File-dialog filters live in string tables only: in a template a NUL
  // would end the text early and shift every field behind it.
  if (target.find('\0') != std::string_view::npos) {
    throw ValidationError(id + ": a NUL character cannot be stored in a zero-terminated text");
  }
  if (field == TextField::name && units.starts_with("\xFF\xFF"sv)) {
    throw ValidationError(id + ": a control text beginning with U+FFFF would be read as an ordinal");
  }
  return units;
}

// Collects, in byte order, what a rewrite of a template replaces: the
// targeted texts with their new bytes, and every alignment padding, which is
// written anew (zeros) for the position it falls on in the new data.
class LeafSplices {
 public:
  explicit LeafSplices(const TextTargets& targets) : targets_(targets) {}

  void dialog(bool, std::int64_t, std::int64_t) {}
  void font(DialogFont&&) {}
  void padding(std::size_t from, std::size_t to) { splices_.push_back({from, to, {}, true}); }
  template <class Place>
  void text(std::string&& id, std::string&&, const TextSpan& span, Place&&) {
    const auto target = targets_.find(id);
    if (target == targets_.end()) return;
    Splice splice{span.start, span.end, stored_text(id, target->second, span.field), false};
    if (span.field == TextField::counted) splice.from -= 2;  // its count is written anew
    growth_ += splice.bytes.size();
    splices_.push_back(std::move(splice));
    texts_ = true;
  }

  // The data with the splices made; nothing when no text was targeted.
  // What follows the last splice, the template's trailing zeros included,
  // is kept as stored.
  std::optional<std::string> result(std::string_view data) const {
    if (!texts_) return std::nullopt;
    std::string out;
    out.reserve(data.size() + growth_ + 3 * splices_.size());
    std::size_t cursor = 0;
    for (const Splice& splice : splices_) {
      out.append(data.substr(cursor, splice.from - cursor));
      if (splice.padding) {
        out.append((4 - out.size() % 4) % 4, '\0');
      } else {
        out += splice.bytes;
      }
      cursor = splice.to;
    }
    out.append(data.substr(cursor));
    return out;
  }

 private:
  struct Splice {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string bytes;  // of a text
    bool padding = false;
  };
  const TextTargets& targets_;
  std::vector<Splice> splices_;
  std::size_t growth_ = 0;
  bool texts_ = false;
};

template <class Walk>
std::optional<std::string> rewrite_template(const pe::ResourceLeafView& leaf,
                                            const TextTargets& targets, Walk walk) {
  LeafSplices splices(targets);
  walk(leaf, splices);
  return splices.result(leaf.data);
}

// The tooltip resource is rewritten by its own module, with the targets of
// its own fields: those of the other leaves would be unknown fields to it.
std::optional<std::string> rewrite_tooltips(const pe::ResourceLeafView& leaf,
                                             const TextTargets& targets) {
  xml_fields::Targets selected;
  for (const rich_tooltips::TooltipField& field : rich_tooltips::extract(leaf).fields) {
    const auto target = targets.find(field.id);
    // The identifiers of a resource's fields differ (its extraction checks
    // that), so the list is appended to without a search for each.
    if (target != targets.end()) selected.push_back({field.id, target->second});
  }
  if (selected.empty()) return std::nullopt;
  return rich_tooltips::rewrite(
      pe::ResourceLeaf{leaf.type, leaf.name, leaf.language, leaf.codepage, std::string(leaf.data)},
      selected);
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

std::optional<std::string> rewrite_leaf(const pe::ResourceLeafView& leaf,
                                        const TextTargets& targets) {
  if (is_type(leaf, STRING_TABLE)) {
    return rewrite_template(leaf, targets, walk_strings<LeafSplices>);
  }
  if (rich_tooltips::supports(leaf)) return rewrite_tooltips(leaf, targets);
  if (is_type(leaf, MENU)) return rewrite_template(leaf, targets, walk_menu<LeafSplices>);
  if (is_type(leaf, DIALOG)) return rewrite_template(leaf, targets, walk_dialog<LeafSplices>);
  return std::nullopt;
}

DllCatalog dll_catalog(const std::filesystem::path& path) {
  const pe::ResourceFile file(path);
  return catalog_of_leaves(files::path_text(path.filename()), file.leaves());
}

DllCatalog dll_catalog_of(std::string_view file_name, std::string_view bytes) {
  return catalog_of_leaves(file_name, pe::resource_leaves(bytes));
}

}  // namespace olva::prepare_catalogs
