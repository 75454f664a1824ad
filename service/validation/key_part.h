// CheckKeyPart: the length rule for a value a caller gives that becomes part of a key-value key
// (flow-control keys, schedule ids, queue names, waiter and notify event ids, run and action
// ids). The key-value server refuses keys above 32,768 bytes; a value is refused well below
// that, with the field named, before any store is asked.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/validation/url_validator.h"

namespace zolvex::validation {

// Half the key-value server's key limit: room for the prefixes, the user id and a second part.
inline constexpr size_t kMaxKeyPartBytes = 16384;

inline std::optional<ValidationError> CheckKeyPart(std::string_view field, std::string_view value) {
  if (value.size() <= kMaxKeyPartBytes) return std::nullopt;
  return ValidationError{std::string(field), "must be at most " + std::to_string(kMaxKeyPartBytes) +
                                                 " bytes, got " + std::to_string(value.size())};
}

}  // namespace zolvex::validation
