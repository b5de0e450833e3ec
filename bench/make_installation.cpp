// Writes a SOLIDWORKS-like installation for the collection benchmark: a
// versioned SLDWORKS.exe and a lang/english folder of about the given size
// whose files resemble a shipped language folder in number, size and
// compressibility — resource DLLs with English string tables, menus and
// dialogs beside code-like and bitmap data, compiled help and images that
// deflate cannot shrink, and many small XML, XAML and HTML texts.
//
// Usage: olva_bench_installation <installation folder> [MiB of lang/english]
// The folder must not exist. The content is the same on every run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pe_builder.h"

namespace {

namespace fs = std::filesystem;
using olva::test::PeBuilder;
using olva::test::utf16le;

// Given to the executable and to each generated DLL, so that their version resources agree.
constexpr const char* VERSION = "32.5.0.48";
// The Windows language identifier 0x0409, English (United States).
constexpr std::uint32_t ENGLISH = 1033;

// Two bytes, low byte first, as PE resources store them. Higher bits are dropped without notice:
// 0x12345 becomes 45 23, so callers keep their values below 65536.
std::string le16(std::size_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}
// The low half goes first: 0x80C80000 becomes 00 00 C8 80.
std::string le32(std::uint32_t value) {
  return le16(value & 0xFFFF) + le16(value >> 16);
}

// Makes file contents from a single random sequence. Each draw moves the sequence on, so adding,
// removing or reordering one changes everything generated after it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  // A number from 0 to bound - 1. The bound must not be zero, as it is the divisor.
  std::uint64_t below(std::uint64_t bound) { return random_() % bound; }

  // A size spread evenly over the orders of magnitude between the bounds.
  std::uint64_t size_between(std::uint64_t low, std::uint64_t high) {
    // The logarithm of the size is what is drawn evenly, so small files are as common as large
    // ones: between 16 KiB and 8 MiB about half fall below 362 KiB. The lower bound must be above
    // zero for its logarithm to be finite.
    std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(low)),
                                                    std::log(static_cast<double>(high)));
    return static_cast<std::uint64_t>(std::exp(exponent(random_)));
  }

  // English-like words, sentences and line ends: deflate shrinks it about
  // as much as the texts of a language folder.
  std::string words(std::size_t size) {
    static const std::vector<std::string_view> vocabulary = {"the",
                                                             "select",
                                                             "feature",
                                                             "sketch",
                                                             "part",
                                                             "assembly",
                                                             "drawing",
                                                             "dimension",
                                                             "face",
                                                             "edge",
                                                             "vertex",
                                                             "plane",
                                                             "options",
                                                             "document",
                                                             "property",
                                                             "manager",
                                                             "toolbar",
                                                             "command",
                                                             "click",
                                                             "to",
                                                             "a",
                                                             "of",
                                                             "and",
                                                             "or",
                                                             "is",
                                                             "not",
                                                             "cannot",
                                                             "be",
                                                             "mate",
                                                             "component",
                                                             "rebuild",
                                                             "error",
                                                             "warning",
                                                             "file",
                                                             "open",
                                                             "save",
                                                             "as",
                                                             "with",
                                                             "for",
                                                             "in",
                                                             "on",
                                                             "display",
                                                             "hidden",
                                                             "lines",
                                                             "view",
                                                             "section",
                                                             "detail",
                                                             "extrude",
                                                             "revolve",
                                                             "sweep",
                                                             "loft",
                                                             "fillet",
                                                             "chamfer",
                                                             "shell",
                                                             "pattern",
                                                             "mirror",
                                                             "reference",
                                                             "geometry",
                                                             "axis",
                                                             "point",
                                                             "coordinate",
                                                             "system",
                                                             "material",
                                                             "appearance",
                                                             "scene",
                                                             "light",
                                                             "units",
                                                             "millimeter",
                                                             "inch",
                                                             "angle",
                                                             "distance",
                                                             "parallel",
                                                             "perpendicular",
                                                             "tangent",
                                                             "coincident",
                                                             "concentric",
                                                             "equal",
                                                             "fixed",
                                                             "sheet",
                                                             "metal",
                                                             "weldment",
                                                             "routing",
                                                             "surface",
                                                             "body",
                                                             "solid",
                                                             "template",
                                                             "macro",
                                                             "add-in",
                                                             "license",
                                                             "update",
                                                             "configuration",
                                                             "design",
                                                             "table",
                                                             "equation",
                                                             "variable",
                                                             "value"};
    std::string out;
    // The loop can pass the size by one last word with its space and sentence end, at most 16
    // bytes, which the spare 32 bytes hold without a reallocation.
    out.reserve(size + 32);
    std::size_t sentence = 0;
    while (out.size() < size) {
      const std::string_view word = vocabulary[below(vocabulary.size())];
      // Words inside a sentence leave a space behind them, but a sentence end does not, so the
      // next sentence adds its own. The very first word gets none.
      if (sentence == 0 && !out.empty()) out += ' ';
      out += word;
      // The limit is drawn again after every word, between 4 and 15. A sentence thus has at least
      // 4 words and ends at the 15th at the latest.
      if (++sentence >= 4 + below(12)) {
        out += below(5) == 0 ? ".\n" : ".";
        sentence = 0;
      } else {
        out += ' ';
      }
    }
    // Cut to the exact size, even inside a word, because the menu and dialog templates count on
    // it. The text is plain ASCII, so no character is split.
    out.resize(size);
    return out;
  }

  // Bytes that deflate cannot shrink: compiled help, PNG and JPEG images.
  std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::size_t i = 0;
    // Eight bytes per draw, low byte first. The test adds to i instead of subtracting from size,
    // which would wrap for sizes below 8.
    for (; i + 8 <= size; i += 8) {
      const std::uint64_t word = random_();
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
    }
    // The last 0 to 7 bytes take one draw each: a size of 13 uses one draw for 8 bytes and five
    // more for the rest.
    for (; i < size; ++i) out[i] = static_cast<char>(random_());
    return out;
  }

  // Machine-code-like bytes: a skewed alphabet with runs of zeros, which
  // deflate shrinks to roughly half.
  std::string code(std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
      const std::uint64_t word = random_();
      // One draw decides the whole step: the low four bits pick the case, the bits above them the
      // run length or the byte. On average 1 step in 16 adds 4 to 31 zeros, 3 in 16 add an
      // arbitrary byte and 12 in 16 a byte of the common set.
      if ((word & 15) == 0) {
        out.append(4 + (word >> 4) % 28, '\0');
      } else if ((word & 3) == 0) {
        out += static_cast<char>(word >> 8);
      } else {
        static constexpr char common[] = "\x48\x89\x8b\xe8\xff\x0f\x85\x84\x74\x75\xc3\xcc\x24";
        // The literal's closing zero is left out of the choice by the - 1.
        out += common[(word >> 8) % (sizeof common - 1)];
      }
    }
    // A run of zeros may pass the requested size, so the excess is cut off.
    out.resize(size);
    return out;
  }

  // An uncompressed bitmap: smooth rows that deflate shrinks well.
  std::string bitmap(std::size_t size) {
    std::string out(size, '\0');
    std::uint8_t value = static_cast<std::uint8_t>(random_());
    for (std::size_t i = 0; i < size; ++i) {
      // About one byte in six moves the value by -2 to 2 and the others repeat it. The sum is cut
      // to eight bits, so it wraps at both ends: 1 - 2 gives 255.
      if (below(6) == 0) value = static_cast<std::uint8_t>(value + below(5) - 2);
      out[i] = static_cast<char>(value);
    }
    return out;
  }

  std::string xml(std::size_t size) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Items>\n";
    // The 9 bytes are the length of the closing Items line. The last item may still carry the text
    // past the size; it is not trimmed, as a cut would leave the XML unclosed. The vocabulary has
    // no characters that need escaping.
    while (out.size() + 9 < size) {
      out += "  <Item id=\"" + std::to_string(below(100000)) + "\" name=\"" + words(12) + "\">" +
             words(20 + below(120)) + "</Item>\n";
    }
    out += "</Items>\n";
    return out;
  }

  // A classic menu whose item texts hold about `text_bytes` bytes of words:
  // no header extension, plain items, the last one marked as the end.
  std::string menu_template(std::size_t text_bytes) {
    // The two header words are the version and the extra header size, both 0, so the items follow
    // at once.
    std::string out = le16(0) + le16(0);
    for (std::uint32_t id = 100; text_bytes > 0; ++id) {
      // The last item takes whatever is left, so the lengths add up exactly: with 50 bytes left
      // and 47 drawn, the next item gets 3. Each byte of words becomes two bytes of UTF-16 in the
      // template.
      const std::size_t size = std::min<std::size_t>(text_bytes, 8 + below(40));
      text_bytes -= size;
      // The size is already subtracted here, so a remainder of zero means this is the last item,
      // which needs the end flag 0x80. The zero word after the text terminates it.
      out += le16(text_bytes == 0 ? 0x80 : 0) + le16(id) + utf16le(words(size)) + le16(0);
    }
    return out;
  }

  // A classic dialog without a font whose title and static controls hold
  // about `text_bytes` bytes of words.
  std::string dialog_template(std::size_t text_bytes) {
    std::vector<std::string> texts;
    // Runs at least once, as the first text is the title and is read below even when no text bytes
    // were asked for.
    do {
      const std::size_t size = std::min<std::size_t>(text_bytes, 8 + below(60));
      texts.push_back(words(size));
      text_bytes -= size;
    } while (text_bytes > 0);
    // The header: style, extended style, number of controls, position and size, no menu, default
    // window class, title. The title is not a control, hence the - 1. The style lacks the
    // DS_SETFONT bit (0x40), so a reader expects no font fields after the title.
    std::string out = le32(0x80C80000) + le32(0) + le16(texts.size() - 1) + le16(0) + le16(0) +
                      le16(200) + le16(100) + le16(0) + le16(0) + utf16le(texts[0]) + le16(0);
    // Each control must start on a multiple of four bytes from the start of the template. The
    // texts before it vary in length, so zeros fill the gap.
    for (std::size_t i = 1; i < texts.size(); ++i) {
      while (out.size() % 4) out += '\0';
      // Style, extended style, position, size and id, then 0xFFFF 0x82, the predefined static
      // class. After the text come its terminator and a zero for no creation data. Control 1
      // stands at y = 17 and each next one 10 units lower.
      out += le32(0x50020000) + le32(0) + le16(7) + le16(7 + 10 * i) + le16(180) + le16(8) +
             le16(1000 + i) + le16(0xFFFF) + le16(0x82) + utf16le(texts[i]) + le16(0) + le16(0);
    }
    return out;
  }

  // A resource DLL of about `size` bytes with English menus, dialogs and
  // string tables, a version resource and the rest code-like or bitmap data.
  std::string dll(std::size_t size) {
    PeBuilder builder;
    builder.version(VERSION, ENGLISH);
    std::size_t placed = 0;
    std::uint32_t block = 1;
    // Between 30 and 60 percent of the size goes to texts. Multiplying before dividing keeps the
    // fraction: drawing 0 for a size of 1000 gives 300.
    const std::size_t texts = size * (3 + below(4)) / 10;
    while (placed < texts) {
      std::vector<std::string> strings;
      // A string table block has 16 slots. About one in eight stays empty but keeps its place, so
      // the ids of the strings after it do not shift.
      for (int s = 0; s < 16; ++s) strings.push_back(below(8) == 0 ? "" : words(8 + below(90)));
      builder.string_table(block++, strings, ENGLISH);
      // A stored string is a 16-bit length and two bytes per character, without a terminator:
      // "face" counts 10 bytes, an empty slot 2.
      for (const auto& text : strings) placed += 2 * text.size() + 2;
      // The block number has already moved on, so the first menu and dialog come after seven
      // tables, with id 8, and then after every eight more. Sharing the number is fine, as
      // resource ids need to differ only within a type.
      if (block % 8 == 0) {
        const std::string menu = menu_template(200 + below(600));
        // Type 4 is a menu, type 5 below a dialog.
        builder.leaf(4u, block, ENGLISH, menu);
        const std::string dialog = dialog_template(400 + below(1600));
        builder.leaf(5u, block, ENGLISH, dialog);
        placed += menu.size() + dialog.size();
      }
    }
    // Counted apart from the blocks; both types below draw on it, so no two of these leaves share
    // a name.
    std::uint32_t name = 1;
    while (placed < size) {
      // Pieces run from 16 KiB to just under 272 KiB and the last is cut to the rest, so the loop
      // ends exactly at the size. Headers and the version are not counted, which leaves the file
      // somewhat larger.
      const std::size_t piece = std::min<std::size_t>(size - placed, 16 * 1024 + below(256 * 1024));
      // Type 10 is raw data, type 2 a bitmap. The type is drawn apart from the content, so either
      // kind of bytes can appear under either type.
      builder.leaf(below(2) == 0 ? 10u : 2u, name++, ENGLISH,
                   below(3) == 0 ? bitmap(piece) : code(piece));
      placed += piece;
    }
    return builder.build().bytes;
  }

 private:
  std::mt19937_64 random_;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush brings out errors of buffered bytes while they can still be thrown; the destructor
  // would swallow them. A file that could not be opened is caught here too.
  if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

// What the fill calls have written so far, all kinds together. The budget of the last kind is
// worked out from it.
struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Files of one kind until `budget` bytes are written.
template <typename Make>
void fill(const fs::path& target, Totals& totals, std::uint64_t budget, Make make) {
  // The budget is checked before each file, so the last one may go past it, and a budget of zero
  // writes nothing. The relative paths must be unique: a repeated one would overwrite a file yet
  // be counted twice.
  for (std::uint64_t written = 0; written < budget;) {
    const auto [relative, bytes] = make();
    write_file(target / relative, bytes);
    written += bytes.size();
    totals.bytes += bytes.size();
    ++totals.files;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0] << " <installation folder> [MiB of lang/english]\n";
    return 2;
  }
  try {
    const fs::path folder = argv[1];
    // MiB to bytes: the default 500 becomes 524288000. An argument that is not a number throws and
    // ends in the handler below.
    const std::uint64_t total = (argc == 3 ? std::stoull(argv[2]) : 500) << 20;
    // Checked before the first write, so that an existing installation is neither overwritten nor
    // mixed with generated files.
    if (fs::exists(folder)) throw std::runtime_error(folder.string() + " already exists");
    const fs::path target = folder / "lang" / "english";
    // One generator with a fixed seed serves all the files, so the order of the calls below is
    // part of what determines their content.
    Generator make(1);
    Totals totals;

    // The application: a version resource followed by code, as the real
    // executable is far larger than its headers.
    write_file(folder / "SLDWORKS.exe",
               PeBuilder().version(VERSION).build().bytes + make.code(16 << 20));

    // One counter for all kinds, never reset, which keeps every name unique; the numbers in a
    // folder therefore need not start at 1.
    std::uint64_t number = 0;
    auto next = [&](const char* folder_name, const char* stem, const char* extension) {
      return std::string(folder_name) + stem + std::to_string(++number) + extension;
    };
    // A budget of one byte yields exactly one file. Its size is a twelfth of the total, up to 40
    // MiB: 120 MiB in all gives 10 MiB, the default 500 reaches the cap.
    fill(target, totals, 1, [&] {
      return std::pair{std::string("sldresu.dll"),
                       make.dll(std::min<std::uint64_t>(40 << 20, total / 12))};
    });
    fill(target, totals, total * 45 / 100, [&] {
      return std::pair{next("", "sldres", ".dll"), make.dll(make.size_between(16 << 10, 8 << 20))};
    });
    fill(target, totals, total * 20 / 100, [&] {
      return std::pair{next("help/", "topic", ".chm"),
                       make.noise(make.size_between(64 << 10, 12 << 20))};
    });
    fill(target, totals, total * 5 / 100, [&] {
      // Drawn once and kept, so that name and content agree: noise goes under .png, smooth rows
      // under .bmp.
      const bool png = make.below(2) == 0;
      const std::size_t size = make.size_between(1 << 10, 256 << 10);
      return std::pair{next("images/toolbar/", "icon", png ? ".png" : ".bmp"),
                       png ? make.noise(size) : make.bitmap(size)};
    });
    fill(target, totals, total * 10 / 100, [&] {
      const char* extension = make.below(2) == 0 ? ".xml" : ".xaml";
      return std::pair{next("xml/", "display", extension),
                       make.xml(make.size_between(1 << 10, 1 << 20))};
    });
    // The web pages take what the other kinds left. Those may have overshot their shares, above
    // all with a small total, where a single help file can exceed it. The min then makes the
    // budget zero instead of letting the unsigned subtraction wrap.
    fill(target, totals, total - std::min(total, totals.bytes), [&] {
      return std::pair{next("tutorial/", "lesson", ".htm"),
                       "<html><body><p>" + make.words(make.size_between(2 << 10, 512 << 10)) +
                           "</p></body></html>\n"};
    });
    // The sums cover the language folder only; SLDWORKS.exe was written without being counted.
    std::cout << totals.files << " files, " << totals.bytes << " bytes in " << target.string()
              << "\n";
    return 0;
  } catch (const std::exception& error) {
    // Files written before a failure stay on disk, so another run into the same folder is refused
    // until it is removed.
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
