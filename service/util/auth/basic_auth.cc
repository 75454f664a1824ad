#include "service/util/auth/basic_auth.h"

#include <openssl/crypto.h>

#include <cctype>
#include <optional>

#include "service/util/base64/base64.h"

namespace zolvex::util::auth {

namespace server = ::zolvex::api::server;

namespace {

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The user name of valid credentials, or none.
std::optional<std::string> Authenticate(server::Ctx& c, std::string_view user,
                                        std::string_view password) {
  std::string_view h = c.Header("Authorization");
  if (h.size() <= 6 || !StartsWithFold(h, "basic ")) return std::nullopt;
  auto raw = ::zolvex::util::base64::Decode(h.substr(6));
  if (!raw.ok()) return std::nullopt;
  size_t colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Both comparisons always run, so the time taken does not tell which part was wrong.
  bool user_ok = SecureEqual(std::string_view(*raw).substr(0, colon), user);
  bool pass_ok = SecureEqual(std::string_view(*raw).substr(colon + 1), password);
  if (!user_ok || !pass_ok) return std::nullopt;
  return raw->substr(0, colon);
}

}  // namespace

bool SecureEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // A wrong length still costs a comparison's time, so timing does not tell it; the answer
    // of comparing `a` with itself is not needed.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool CheckBasicAuth(server::Ctx& c, std::string_view user, std::string_view password) {
  return Authenticate(c, user, password).has_value();
}

server::Handler WithBasicAuth(std::string user, std::string password, server::Handler next,
                              std::string realm) {
  return [user = std::move(user), password = std::move(password), next = std::move(next),
          realm = std::move(realm)](server::Ctx& c) -> base::Status {
    auto name = Authenticate(c, user, password);
    if (!name.has_value()) {
      c.SetHeader("WWW-Authenticate", "basic realm=" + realm);
      return c.SendString(401, kUnauthorized);
    }
    c.SetLocal("username", *name);
    return next(c);
  };
}

}  // namespace zolvex::util::auth
