// Command lines as the Microsoft C runtime reads them back.
#include "platform/platform.h"

namespace olva::platform {

std::string quote_arguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (index > 0) line += ' ';
    const bool enclose = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (enclose) line += '"';
    // Backslashes mean something only in front of a double quote, so a run
    // of them is held back until the character after it is known.
    std::size_t backslashes = 0;
    for (const char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      line += c;
      backslashes = 0;
    }
    // The closing quote must stay a quote, not be escaped by the run before it.
    line.append(enclose ? backslashes * 2 : backslashes, '\\');
    if (enclose) line += '"';
  }
  return line;
}

ProgramArguments::ProgramArguments(std::vector<std::string> texts) : texts_(std::move(texts)) {
  for (std::string& text : texts_) pointers_.push_back(text.data());
  argc_ = static_cast<int>(texts_.size());
  // The C convention: argv[argc] is a null pointer.
  pointers_.push_back(nullptr);
}

}  // namespace olva::platform
