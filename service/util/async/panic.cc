/*
 * Turns the calling thread's stack into readable text and throws it along with a panic value.
 * Panic calls CaptureStack, which passes each symbol line through Demangle.
 */
#include "service/util/async/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace zolvex::util::async {

namespace {

// "binary(_ZN3foo3barEv+0x1c) [0x55d0]" -> "binary(foo::bar()+0x1c) [0x55d0]".
std::string Demangle(const char* symbol) {
  std::string s(symbol);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without a name between "(" and "+", as in "binary(+0x1c) [0x55d0]", there is nothing to
  // demangle and the line is kept as it is.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || name == nullptr) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string CaptureStack() {
  std::vector<void*> frames(8192);
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames.data(), n), std::free);
  std::string out;
  for (int i = 0; i < n && out.size() < kMaxStackBytes; ++i) {
    out += symbols != nullptr ? Demangle(symbols.get()[i]) : std::string("??");
    out += '\n';
  }
  // The loop stops after the line that crosses the limit, so the excess of that last line is cut
  // here.
  if (out.size() > kMaxStackBytes) out.resize(kMaxStackBytes);
  return out;
}

// The stack is taken before the throw, because unwinding would already have removed the frames of
// interest by the time a handler runs.
void Panic(std::string value) { throw PanicError(std::move(value), CaptureStack()); }

}  // namespace zolvex::util::async
