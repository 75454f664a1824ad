#include "kv/util/datetime/datetime.h"

namespace kv::util::datetime {

namespace {

// The instant that stands for a local midnight. Where a daylight-saving change skips that
// midnight, the day starts at the change (its first existing instant); where it repeats it, the
// earlier of the two instants is taken.
absl::Time MidnightOf(absl::CivilSecond day, const absl::TimeZone& zone) {
  absl::TimeZone::TimeInfo info = zone.At(day);
  if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) return info.trans;
  return info.pre;
}

std::chrono::system_clock::time_point ToChrono(absl::Time t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(absl::ToUnixNanos(t))));
}

absl::Time FromChrono(std::chrono::system_clock::time_point t) {
  return absl::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

absl::Time BeginningOfDay(absl::Time t, const absl::TimeZone& zone) {
  absl::CivilDay day = absl::ToCivilDay(t, zone);
  return MidnightOf(absl::CivilSecond(day), zone);
}

absl::Time BeginningOfMonth(absl::Time t, const absl::TimeZone& zone) {
  absl::CivilMonth month = absl::ToCivilMonth(t, zone);
  return MidnightOf(absl::CivilSecond(month), zone);
}

std::chrono::system_clock::time_point BeginningOfDay(std::chrono::system_clock::time_point t,
                                                     const absl::TimeZone& zone) {
  return ToChrono(BeginningOfDay(FromChrono(t), zone));
}

std::chrono::system_clock::time_point BeginningOfMonth(std::chrono::system_clock::time_point t,
                                                       const absl::TimeZone& zone) {
  return ToChrono(BeginningOfMonth(FromChrono(t), zone));
}

}  // namespace kv::util::datetime
