#include "catalogs/dll_catalog.h"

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

bool is_type(const pe::ResourceLeaf& leaf, std::uint32_t type) {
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
  const pe::ResourceLeaf* leaf;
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
std::int64_t first_string_id(const pe::ResourceLeaf& leaf) {
  const auto* block = std::get_if<std::uint32_t>(&leaf.name);
  if (!block) {
    throw TypeError("String table block name is not a number: " + std::get<std::string>(leaf.name));
  }
  return (static_cast<std::int64_t>(*block) - 1) * 16;
}

// Appends the entries of a string table as they are read and counts them,
// so that a block that fails half way keeps the entries before the fault.
void append_strings(const pe::ResourceLeaf& leaf, Json& entries, std::size_t& count) {
  pe::Reader reader(leaf.data);
  const std::string language = id_text(leaf.language);
  for (std::int64_t slot = 0; slot < 16; ++slot) {
    const std::uint16_t units = reader.word();
    const std::string source = text::utf16_bytes_to_utf8(reader.read(2 * std::int64_t{units}));
    if (source.empty()) continue;
    const std::int64_t string_id = first_string_id(leaf) + slot;
    Json context = Json::object();
    context["resource_type"] = STRING_TABLE;
    context["block_id"] = pe::resource_id_json(leaf.name);
    context["slot"] = slot;
    context["string_id"] = string_id;
    context["language_id"] = pe::resource_id_json(leaf.language);
    entries.push_back(
        entry("string/" + language + "/" + std::to_string(string_id), source, std::move(context)));
    ++count;
  }
  reader.finish();
}

Json inventory_record(const pe::ResourceLeaf& leaf, std::size_t count) {
  Json record = pe::leaf_record(leaf);
  record["entries"] = count;
  return record;
}

void append_all(Json& entries, const Json& more, std::size_t& count) {
  for (const Json& item : more) entries.push_back(item);
  count = more.size();
}

}  // namespace

Json dialog_entries(const pe::ResourceLeaf& resource) {
  pe::Reader reader(resource.data);
  const bool extended = std::string_view(resource.data).starts_with("\x01\x00\xFF\xFF"sv);
  std::int64_t style, controls, width, height;
  if (extended) {
    // version, signature, help ID, extended style, style, controls, x, y, width, height
    const auto header = reader.unpack("HHIIIHhhhh");
    style = header[4];
    controls = header[5];
    width = header[8];
    height = header[9];
  } else {
    // style, extended style, controls, x, y, width, height
    const auto header = reader.unpack("IIHhhhh");
    style = header[0];
    controls = header[2];
    width = header[5];
    height = header[6];
  }
  reader.name();  // menu
  reader.name();  // window class
  const std::string title = reader.text();
  Json font = nullptr;
  if (style & FONT_FLAG) {
    const std::uint16_t point_size = reader.word();
    if (extended) reader.unpack("HBB");  // weight, italic, character set
    font = Json::object();
    font["name"] = reader.text();
    font["point_size"] = point_size;
  }

  const std::string prefix =
      "dialog/" + id_text(resource.language) + "/" + id_text(resource.name) + "/";
  Json base = Json::object();
  base["resource_type"] = DIALOG;
  base["resource_name"] = pe::resource_id_json(resource.name);
  base["language_id"] = pe::resource_id_json(resource.language);
  base["extended"] = extended;
  base["dialog_size"] = Json::array({width, height});
  base["font"] = font;

  Json entries = Json::array();
  if (!title.empty()) {
    Json context = base;
    context["role"] = "title";
    entries.push_back(entry(prefix + "title", title, std::move(context)));
  }
  for (std::int64_t index = 0; index < controls; ++index) {
    reader.align(4);
    std::int64_t control_style, x, y, cx, cy, control_id;
    if (extended) {
      // help ID, extended style, style, x, y, width, height, ID
      const auto control = reader.unpack("IIIhhhhI");
      control_style = control[2];
      x = control[3];
      y = control[4];
      cx = control[5];
      cy = control[6];
      control_id = control[7];
    } else {
      // style, extended style, x, y, width, height, ID
      const auto control = reader.unpack("IIhhhhH");
      control_style = control[0];
      x = control[2];
      y = control[3];
      cx = control[4];
      cy = control[5];
      control_id = control[6];
    }
    const pe::ResourceId window_class = reader.name();
    const pe::ResourceId text = reader.name();
    // The classic count includes its own two bytes; 1 asks for -1 bytes
    // and fails as a truncation.
    const std::int64_t extra = reader.word();
    if (extended) {
      reader.read(extra);
    } else if (extra != 0) {
      reader.read(extra - 2);
    }
    const auto* words = std::get_if<std::string>(&text);
    if (!words || words->empty()) continue;
    Json context = base;
    context["role"] = "control";
    context["control_index"] = index;
    context["control_id"] = control_id;
    context["class"] = pe::resource_id_json(window_class);
    context["style"] = control_style;
    context["bounds"] = Json::array({x, y, cx, cy});
    entries.push_back(
        entry(prefix + "control/" + std::to_string(index) + "/" + std::to_string(control_id),
              *words, std::move(context)));
  }
  reader.finish();
  return entries;
}

Json menu_entries(const pe::ResourceLeaf& resource) {
  pe::Reader reader(resource.data);
  const auto header = reader.unpack("HH");  // version, offset
  const std::int64_t version = header[0];
  if (version != 0 && version != 1) {
    throw ValidationError("Unsupported menu version " + std::to_string(version));
  }
  const bool extended = version == 1;
  reader.read(header[1]);

  const std::string prefix =
      "menu/" + id_text(resource.language) + "/" + id_text(resource.name) + "/";
  Json entries = Json::array();
  // The position of the next item, and for each open submenu whether its
  // popup was the last item of its own level. A loop, not recursion: the
  // depth of a crafted template is bounded only by its size.
  std::vector<std::int64_t> position{0};
  std::vector<bool> popup_was_last;
  while (!position.empty()) {
    std::uint16_t flags;
    Json command_id = nullptr;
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
      std::string path;
      for (const std::int64_t index : position) {
        if (!path.empty()) path += "/";
        path += std::to_string(index);
      }
      Json context = Json::object();
      context["resource_type"] = MENU;
      context["resource_name"] = pe::resource_id_json(resource.name);
      context["language_id"] = pe::resource_id_json(resource.language);
      context["command_id"] = command_id;
      context["position"] = position;
      context["popup"] = popup;
      entries.push_back(entry(prefix + path, text, std::move(context)));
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
  return entries;
}

DllCatalog dll_catalog(const std::filesystem::path& path) {
  return dll_catalog_of(files::path_text(path.filename()), files::read_bytes(path));
}

DllCatalog dll_catalog_of(std::string_view file_name, std::string_view bytes) {
  const std::vector<pe::ResourceLeaf> leaves = pe::pe_resources(bytes);
  DllCatalog catalog;
  std::vector<LeafError> errors;
  for (const pe::ResourceLeaf& leaf : leaves) {
    std::size_t count = 0;
    try {
      if (is_type(leaf, STRING_TABLE)) {
        append_strings(leaf, catalog.entries, count);
      } else if (rich_tooltips::supports(leaf)) {
        append_all(catalog.entries, rich_tooltips::entries(leaf), count);
      } else if (is_type(leaf, MENU)) {
        append_all(catalog.entries, menu_entries(leaf), count);
      } else if (is_type(leaf, DIALOG)) {
        append_all(catalog.entries, dialog_entries(leaf), count);
      }
    } catch (const ValidationError& error) {
      errors.push_back({&leaf, error.message()});
    } catch (const StructureError& error) {
      errors.push_back({&leaf, error.message()});
    } catch (const TypeError& error) {
      errors.push_back({&leaf, error.message()});
    }
    catalog.inventory.push_back(inventory_record(leaf, count));
  }
  if (!errors.empty()) throw ValidationError(refusal(file_name, errors));
  return catalog;
}

}  // namespace olva::prepare_catalogs
