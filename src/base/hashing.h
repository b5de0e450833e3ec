// SHA-256, SHA-1 and UUIDs over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olva {

// Initialises OpenSSL so that it keeps its state until the process has
// ended. By default it frees that state in an exit handler, while a
// detached thread (the statistics sender) may still be hashing or in a TLS
// exchange. Only the first initialisation in a process decides, so every
// use of OpenSSL in this code base (here and under the HTTP client) calls
// this first.
void keep_openssl_for_the_process();

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Streams the file in 1 MiB reads; fails with OsError when it cannot be
// opened or read.
std::string sha256_file(const std::filesystem::path& path);
// A running SHA-256 over bytes that arrive piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // 64 lowercase hexadecimal digits of everything fed so far; ends the hash.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 20 raw bytes of SHA-1.
std::array<std::uint8_t, 20> sha1_bytes(std::string_view bytes);
std::string hex_lower(const std::uint8_t* bytes, std::size_t size);

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;
  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's secure random source.
  static Uuid v4();
  // A name-based (version 5, SHA-1) UUID.
  static Uuid v5(const Uuid& name_space, std::string_view name);
  // 32 hexadecimal digits in either case, with hyphens anywhere or none,
  // optionally inside braces and after "urn:uuid:" in any case, as Python's
  // uuid.UUID() accepts them; nothing when the text is not a UUID.
  static std::optional<Uuid> parse(std::string_view text);

  // Canonical form: 8-4-4-4-12 lowercase hexadecimal digits.
  std::string str() const;
  // 32 lowercase hexadecimal digits without hyphens.
  std::string hex() const;
  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool operator==(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace olva
