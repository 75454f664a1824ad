// Seals the password field of REST access tokens. A token's password is encrypted and
// authenticated with AES-256-GCM under a secret key of the server, with every other field of
// the token (type, port, TLS flag, pool id, user name) as associated data: the token reveals
// nothing of the password, and a token whose fields were changed does not open. Immutable after
// construction; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::acls {

inline constexpr size_t kSealKeySize = 32;
inline constexpr size_t kSealOverhead = 12 + 16;  // nonce and tag

class TokenSealer {
 public:
  // REQUIRES: key is kSealKeySize bytes.
  explicit TokenSealer(std::string key) : key_(std::move(key)) {}

  struct Fields {
    uint8_t type = 0;
    uint64_t port = 0;
    bool tls = false;
    std::string_view poolId;
    std::string_view user;
  };

  std::string Seal(const Fields& f, std::string_view password) const;
  // The password, or an error when the sealed text was not made by this key for these fields.
  base::Result<std::string> Open(const Fields& f, std::string_view sealed) const;

 private:
  const std::string key_;
};

}  // namespace kv::acls
