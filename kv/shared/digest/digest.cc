/*
 * Prints the hash zero-padded into 17 bytes, 16 digits and snprintf's terminator, and returns the
 * digits alone.
 */
#include "kv/shared/digest/digest.h"

#include <xxhash.h>

#include <cinttypes>
#include <cstdio>

namespace kv::shared::digest {

std::string Hex(std::string_view s) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64,
                static_cast<uint64_t>(XXH3_64bits(s.data(), s.size())));
  return std::string(buf, 16);
}

}  // namespace kv::shared::digest
