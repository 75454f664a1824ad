/*
 * Formats the end of a block in the local time zone, dropping trailing zeros from the fraction of
 * a second.
 */
#include "service/ierrors/host_blocked.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

namespace zolvex::ierrors {

std::string ErrHostBlocked::Text() const {
  absl::Time t = absl::FromChrono(Until);
  return "this host is temporarily blocked due to connection timeout until " +
         absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::LocalTimeZone());
}

}  // namespace zolvex::ierrors
