#include "base/files.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/errors.h"

namespace olva::files {

namespace {
constexpr std::size_t kReadBufferStep = std::size_t{2} << 20;
}  // namespace

ReadBuffer::~ReadBuffer() {
  if (bytes_) ::operator delete(bytes_, std::align_val_t{kReadBufferStep});
}

ReadBuffer::ReadBuffer(ReadBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& other) noexcept {
  ReadBuffer taken(std::move(other));  // and what this held goes with it
  std::swap(bytes_, taken.bytes_);
  std::swap(capacity_, taken.capacity_);
  return *this;
}

char* ReadBuffer::room(std::size_t size) {
  if (size <= capacity_) return bytes_;
  const std::size_t steps = size / kReadBufferStep + (size % kReadBufferStep != 0);
  if (steps > SIZE_MAX / kReadBufferStep) throw std::bad_alloc();
  ReadBuffer grown;
  grown.capacity_ = steps * kReadBufferStep;
  grown.bytes_ =
      static_cast<char*>(::operator new(grown.capacity_, std::align_val_t{kReadBufferStep}));
#if defined(__linux__)
  // Only advice: without huge pages the buffer works the same, just slower.
  ::madvise(grown.bytes_, grown.capacity_, MADV_HUGEPAGE);
#endif
  *this = std::move(grown);
  return bytes_;
}

std::string read_bytes(const fs::path& path) {
  InputFile file(path);
  // The size is a hint only (the file may change while it is read): the
  // bytes go straight into the string, which grows only when the file did.
  // One byte beyond the hint lets the last read see the end without growing.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), 1u << 30)) + 1,
                  '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const std::size_t n = file.read(out.data() + filled, out.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

std::string read_prefix(const fs::path& path, std::uint64_t count) {
  InputFile file(path);
  std::string out;
  std::string chunk(1 << 16, '\0');
  while (out.size() < count) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - out.size()));
    const std::size_t got = file.read(chunk.data(), want);
    if (got == 0) break;
    out.append(chunk.data(), got);
  }
  return out;
}

bool is_file(const fs::path& path) { return entry_kind(path) == EntryKind::file; }

std::vector<fs::path> create_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const EntryKind kind = entry_kind(at);
    if (kind == EntryKind::folder) break;
    if (kind != EntryKind::none) throw_errno(ENOTDIR, path_text(at));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::vector<fs::path> gained;
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // Another process may have made it meanwhile; then the entry is not ours to sync.
    if (create_folder(*at)) gained.push_back(at->parent_path());
  }
  return gained;
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const auto& part : outer) {
    // A trailing separator of `outer` names no component; `inner` must not move on for it.
    if (part.empty()) continue;
    if (i == inner.end() || !same_name(*i, part)) return false;
    ++i;
  }
  for (; i != inner.end(); ++i) {
    if (!i->empty()) return true;
  }
  return false;
}

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_text(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace olva::files
