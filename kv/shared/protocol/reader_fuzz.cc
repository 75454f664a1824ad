// libFuzzer entry point over the request reader (built by clang only; see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "kv/shared/protocol/request_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::shared::protocol::CheckRequestStream(data, size);
  return 0;
}
