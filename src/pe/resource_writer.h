// The resource section writer: a PE image with its resource section built
// anew from a list of leaves, everything else left as it was.
//
// The counterpart of resource_leaves(): what it finds in an image, this
// writes back, so a tool can change the data of some leaves (translated
// string tables, dialogs, menus) and keep a DLL that Windows still loads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pe/pe_resources.h"

namespace olva::pe {

struct ResourceRewrite {
  std::string image;               // the whole new file
  bool signature_removed = false;  // an Authenticode certificate table was dropped
  bool section_moved = false;      // the resource section now lies at the end of the image
};

// The image with its resource section written anew from `leaves` (typically
// the leaves that resource_leaves(image) gives, some with new data; their
// bytes may lie inside `image`).
//
// Every leaf keeps its type, name, language, code page and data; each
// directory lists its entries in the order the Windows loader searches them
// (named entries first, compared case-insensitively as Windows does, then
// IDs ascending), whatever order `leaves` come in. The new section replaces
// the old one where it fits the old one's room; otherwise it becomes a new
// last section `.rsrc` and the old section's bytes stay, unused. Only the
// fields that locate and size the section, SizeOfImage and the checksum
// change; an Authenticode signature, which no longer matches, is removed.
//
// A malformed image fails as resource_leaves() fails on it. Leaves that
// cannot be written (two with the same type, name and language, an ID or a
// name a directory cannot hold) and an image where the section cannot be
// placed fail with ValidationError.
ResourceRewrite replace_resources(std::string_view image,
                                  const std::vector<ResourceLeafView>& leaves);

}  // namespace olva::pe
