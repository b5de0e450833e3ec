#include "base/hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/per_thread.h"
#include "base/text.h"

namespace olva {
namespace {

// An algorithm's implementation, looked up once OpenSSL is set up. Handing
// EVP_sha256() to every digest makes OpenSSL look it up again each time,
// which costs more than hashing a small resource.
const EVP_MD* fetched(const char* name) {
  keep_openssl_for_the_process();
  const EVP_MD* algorithm = EVP_MD_fetch(nullptr, name, nullptr);
  if (!algorithm) throw OsError("Cannot initialise the message digest");
  return algorithm;
}

const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const algorithm = fetched("SHA256");
  return algorithm;
}

const EVP_MD* sha1_algorithm() {
  static const EVP_MD* const algorithm = fetched("SHA1");
  return algorithm;
}

struct DigestContext {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{nullptr, EVP_MD_CTX_free};

  explicit DigestContext(const EVP_MD* (*algorithm)()) {
    const EVP_MD* implementation = algorithm();
    ctx.reset(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), implementation, nullptr) != 1) {
      throw OsError("Cannot initialise the message digest");
    }
  }
  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) throw OsError("Message digest failed");
  }
  // Starts over with the same algorithm, keeping what was set up.
  void restart() {
    if (EVP_DigestInit_ex2(ctx.get(), nullptr, nullptr) != 1) {
      throw OsError("Cannot initialise the message digest");
    }
  }
  // The digest is the first `size` bytes.
  struct Digest {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> bytes{};
    unsigned int size = 0;
  };
  Digest finish() {
    Digest out;
    if (EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &out.size) != 1) {
      throw OsError("Message digest failed");
    }
    return out;
  }
  std::string finish_hex() {
    const Digest out = finish();
    return hex_lower(out.bytes.data(), out.size);
  }
};

// `text` with every occurrence of `word` (lowercase ASCII, matched in any
// case) removed, left to right.
std::string without_word(std::string_view text, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= word.size() && text::ascii_lower(text.substr(i, word.size())) == word) {
      i += word.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void keep_openssl_for_the_process() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

namespace {
struct Sha256Context : DigestContext {
  Sha256Context() : DigestContext(sha256_algorithm) {}
};
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // Setting up a digest context costs more than hashing a small resource,
  // and a thread hashes thousands of them: each thread keeps one context
  // and starts it afresh for each.
  DigestContext& digest = per_thread<Sha256Context>();
  digest.restart();
  digest.update(bytes.data(), bytes.size());
  return digest.finish_hex();
}

struct Sha256::State : Sha256Context {};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  state_->update(bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  return state_->finish_hex();
}

std::string sha256_file(const std::filesystem::path& path) {
  files::InputFile file(path);
  DigestContext digest(sha256_algorithm);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const std::size_t n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.update(buffer.data(), n);
  }
  return digest.finish_hex();
}

std::array<std::uint8_t, 20> sha1_bytes(std::string_view bytes) {
  DigestContext digest(sha1_algorithm);
  digest.update(bytes.data(), bytes.size());
  const auto out = digest.finish();
  std::array<std::uint8_t, 20> result{};
  std::copy_n(out.bytes.begin(), result.size(), result.begin());
  return result;
}

Uuid Uuid::v4() {
  keep_openssl_for_the_process();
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
  // Read as Python's uuid.UUID() reads a text, with the two words in any
  // case: "urn:" and "uuid:" dropped, then braces at either end, then every
  // hyphen; exactly 32 hexadecimal digits must remain.
  std::string digits = without_word(without_word(text, "urn:"), "uuid:");
  const std::size_t first = digits.find_first_not_of("{}");
  if (first == std::string::npos) return std::nullopt;
  digits = digits.substr(first, digits.find_last_not_of("{}") + 1 - first);
  std::erase(digits, '-');
  if (digits.size() != 32) return std::nullopt;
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
