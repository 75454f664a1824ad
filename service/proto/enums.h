// Enum names of the stored records: the declared name of a value, with decimal digits for a
// number no value declares, and the reverse lookup. E is an enum of a generated record header,
// which the caller includes.
//
// Pure functions; safe from any thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proto {

// Name of an enum value as declared; a number with no declared name gives its decimal digits.
template <typename E>
std::string EnumName(E value) {
  static_assert(google::protobuf::is_proto_enum<E>::value, "include the enum's generated header");
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = d->FindValueByNumber(static_cast<int>(value));
  return v != nullptr ? v->name() : std::to_string(static_cast<int>(value));
}

// The name-to-number table lookup: the value named `name`, or none.
template <typename E>
std::optional<E> EnumFromName(std::string_view name) {
  static_assert(google::protobuf::is_proto_enum<E>::value, "include the enum's generated header");
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  const auto* v = d->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return static_cast<E>(v->number());
}

// The declared (number, name) pairs of an enum, in declaration order.
template <typename E>
std::vector<std::pair<int, std::string>> EnumValues() {
  static_assert(google::protobuf::is_proto_enum<E>::value, "include the enum's generated header");
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  std::vector<std::pair<int, std::string>> out;
  for (int i = 0; i < d->value_count(); ++i)
    out.emplace_back(d->value(i)->number(), d->value(i)->name());
  return out;
}

}  // namespace proto
