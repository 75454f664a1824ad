// libFuzzer entry point over the JSON path parser, walker and text reader (built by clang only;
// see CMakeLists.txt). The first byte chooses the property.
#include "kv/util/json/json_fuzz.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    kv::util::json::fuzz::CheckPath(rest);
  } else {
    kv::util::json::fuzz::CheckParse(rest);
  }
  return 0;
}
