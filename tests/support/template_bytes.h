// Resource template bytes written field by field, little-endian, for tests
// that build dialog, menu and string table leaves by hand.
#pragma once

#include <cstdint>
#include <string>

#include "support/pe_builder.h"

namespace olva::test {

struct TemplateBytes {
  std::string data;
  TemplateBytes& u16(std::uint32_t value) {
    data += static_cast<char>(value & 0xFF);
    data += static_cast<char>((value >> 8) & 0xFF);
    return *this;
  }
  TemplateBytes& u32(std::uint32_t value) { return u16(value & 0xFFFF).u16(value >> 16); }
  TemplateBytes& u8(std::uint32_t value) {
    data += static_cast<char>(value);
    return *this;
  }
  // A zero-terminated UTF-16 text.
  TemplateBytes& text(const std::string& utf8) {
    data += utf16le(utf8);
    return u16(0);
  }
  TemplateBytes& ordinal(std::uint32_t value) { return u16(0xFFFF).u16(value); }
  // Zero padding to the next multiple of 4 from the start of the data.
  TemplateBytes& align() {
    while (data.size() % 4) data += '\0';
    return *this;
  }
  TemplateBytes& raw(const std::string& bytes) {
    data += bytes;
    return *this;
  }
};

}  // namespace olva::test
