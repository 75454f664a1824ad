// Standard Base64 (RFC 4648 alphabet with "=" padding), as records and JSON bodies carry bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::util::base64 {

std::string Encode(std::string_view bytes);

// Strict decoding: padding is required, and a character outside the alphabet or a bad length
// gives "illegal base64 data at input byte N". Carriage returns and line feeds are skipped.
base::Result<std::string> Decode(std::string_view text);

}  // namespace zolvex::util::base64
