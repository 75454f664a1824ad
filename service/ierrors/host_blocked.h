// ErrHostBlocked: the answer of the delivery path's host blocker instead of a delivery to a
// host that timed out too often. The retry computation waits out `Duration` before the next
// attempt. A plain immutable record; share it freely.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace zolvex::ierrors {

struct ErrHostBlocked {
  std::string Host;
  std::chrono::nanoseconds Duration{0};
  std::chrono::system_clock::time_point Until;

  // "this host is temporarily blocked due to connection timeout until <Until>", the time as
  // "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
  std::string Text() const;
  base::Error AsError() const { return base::Error(Text()); }
};

}  // namespace zolvex::ierrors
