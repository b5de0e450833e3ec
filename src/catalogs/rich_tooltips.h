// The rich tooltip resource of a language DLL: an XML document (resource
// type "XML", name 8312, language 1033) of toolbars and dialogs whose
// tooltips carry a translatable title and description.
//
// The document is read by a strict lexical walk that accepts only the
// tooltip schema (tooltips / toolbar or dialog / tooltip / title,
// description, image, helpTopic), and the walk is cross-checked against an
// ordinary parse of the same bytes. A rewrite splices escaped translations
// into the exact spans of the titles and descriptions and proves, by
// extracting the result again, that nothing else changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalogs/xml_fields.h"
#include "pe/pe_resources.h"

namespace olva::rich_tooltips {

inline constexpr const char* PREFIX = "tooltipxml";
inline constexpr const char* RESOURCE_TYPE = "XML";
inline constexpr std::uint32_t RESOURCE_NAME = 8312;
inline constexpr std::uint32_t LANGUAGE_ID = 1033;

// Whether the leaf is the rich tooltip resource: type text "XML", name
// 8312, language 1033.
bool supports(const pe::ResourceLeafView& resource);

// The value with its character references and the five predefined entity
// references resolved; nothing else changes.
std::string decoded_text(std::string_view value);

struct TooltipField {
  // tooltipxml/1033/8312/<group>/<group index>/<group id>/<tooltip index>/
  // <tooltip id>/<title or description>
  std::string id;
  std::string source;  // references resolved, line ends as in the document
  xml_fields::Span span;
  Json context;
};
// id, source, span, context.
Json field_record(const TooltipField& field);

struct Extraction {
  std::string text;  // decoded, after the byte order mark
  std::string bom;
  std::vector<TooltipField> fields;  // in document order
  Json statistics;
};

// Refusals are ValidationErrors with English messages; XML the parser
// refuses fails with XmlSyntaxError.
Extraction extract(const pe::ResourceLeafView& resource);

// One translatable CatalogEntry per field.
Json entries(const pe::ResourceLeafView& resource);

// The new data of the resource with the targeted fields replaced. Targets
// whose identifier does not begin with "tooltipxml/" are ignored, so the
// targets of a whole DLL can be passed.
std::string rewrite(const pe::ResourceLeaf& resource, const xml_fields::Targets& targets);

}  // namespace olva::rich_tooltips
