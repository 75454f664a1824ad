// The password-strength check of the ACL rules: an entropy estimate from the password's
// character classes and its length (runs of one character and keyboard or alphabet sequences
// count for at most two characters), with hints naming what is missing. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::acls {

inline constexpr double kMinPasswordEntropy = 41;

// Estimated entropy in bits.
double PasswordEntropy(std::string_view password);

// None when the password reaches kMinPasswordEntropy; otherwise the explanation,
// "insecure password, try ... or using a longer password".
std::optional<std::string> CheckPasswordStrength(std::string_view password);

}  // namespace kv::acls
