#include "base/hashing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/files.h"

namespace olva {
namespace {

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};

  explicit DigestContext(const EVP_MD* md) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
      throw OsError("Cannot initialise the message digest");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw OsError("Message digest failed");
  }
  std::vector<std::uint8_t> finish() {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
      throw OsError("Message digest failed");
    }
    out.resize(size);
    return out;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  DigestContext digest(EVP_sha256());
  digest.update(bytes.data(), bytes.size());
  const auto out = digest.finish();
  return hex_lower(out.data(), out.size());
}

struct Sha256::State : DigestContext {
  State() : DigestContext(EVP_sha256()) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  state_->update(bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  const auto out = state_->finish();
  return hex_lower(out.data(), out.size());
}

std::string sha256_file(const std::filesystem::path& path) {
  files::InputFile file(path);
  DigestContext digest(EVP_sha256());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.update(buffer.data(), n);
  }
  const auto out = digest.finish();
  return hex_lower(out.data(), out.size());
}

std::array<std::uint8_t, 20> sha1_bytes(std::string_view bytes) {
  DigestContext digest(EVP_sha1());
  digest.update(bytes.data(), bytes.size());
  const auto out = digest.finish();
  std::array<std::uint8_t, 20> result{};
  std::copy(out.begin(), out.end(), result.begin());
  return result;
}

Uuid Uuid::v4() {
  Bytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw OsError("The system's random source failed");
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  std::string input(reinterpret_cast<const char*>(name_space.bytes_.data()), 16);
  input.append(name);
  const auto digest = sha1_bytes(input);
  Bytes bytes{};
  std::copy(digest.begin(), digest.begin() + 16, bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() >= 9 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(digits[2 * i]);
    const int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Uuid(bytes);
}

std::string Uuid::hex() const { return hex_lower(bytes_.data(), bytes_.size()); }

std::string Uuid::str() const {
  const std::string h = hex();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace olva
