/*
 * Converts byte counts to text and back. Printing rounds to three decimals, so String followed by
 * Set does not restore a value; Set takes whole numbers only.
 */
#include "kv/shared/bytes/size.h"

#include <cstdio>

namespace kv::shared::bytes {

std::string Size::String() const {
  char buf[64];
  if (bytes_ > kGiB) {
    std::snprintf(buf, sizeof buf, "%.3fGB", GigaBytes());
  } else if (bytes_ > kMiB) {
    std::snprintf(buf, sizeof buf, "%.3fMB", MegaBytes());
  } else if (bytes_ <= kKiB) {
    std::snprintf(buf, sizeof buf, "%.3fB", static_cast<double>(bytes_));
  } else {
    std::snprintf(buf, sizeof buf, "%.3fKB", KiloBytes());
  }
  return buf;
}

base::Status Size::Set(std::string_view text) {
  if (text.empty()) {
    bytes_ = 0;
    return base::Ok();
  }
  uint64_t multiplier = 1;
  // Longer than 2 ensures a character remains once the unit is cut off: "10kb" leaves "10" and
  // multiplier 1024.
  if (text.size() > 2) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    const char a = up(text[text.size() - 2]);
    const char b = up(text[text.size() - 1]);
    if (b == 'B' && (a == 'K' || a == 'M' || a == 'G')) {
      multiplier = a == 'K' ? kKiB : a == 'M' ? kMiB : kGiB;
      text.remove_suffix(2);
    }
  }
  // Built after the unit is removed, so the message for "1xkb" quotes "1x".
  const std::string quoted = "strconv.ParseUint: parsing \"" + std::string(text) + "\": ";
  if (text.empty()) return base::Error(quoted + "invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error(quoted + "invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: with v = 1844674407370955161 a next digit 5
    // gives UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return base::Error(quoted + "value out of range");
    v = v * 10 + d;
  }
  bytes_ = v * multiplier;  // the product is not checked, as configuration files expect
  return base::Ok();
}

}  // namespace kv::shared::bytes
