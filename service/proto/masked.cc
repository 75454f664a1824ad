/*
 * Turns a record into one line of text with its secrets blanked. MaskedString copies the record,
 * Mask walks the copy recursively by reflection, and the copy is printed, so the caller's record
 * never changes. Values of the listed secret fields are replaced whole, while other string values
 * pass through MaskURLCredentials, which alters only text with a user part after "://".
 */
#include "service/proto/masked.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <unordered_set>
#include <vector>

namespace proto {

namespace {

// Secret fields, by full name; a field is masked only when it holds a value, so that the
// printed form still tells a missing secret from a present one.
const std::unordered_set<std::string>& SecretFields() {
  static const std::unordered_set<std::string> fields = {
      "proto.User.passwordHash",
      "proto.User.readOnlyPasswordHash",
      "proto.SigningKeys.current",
      "proto.SigningKeys.next",
  };
  return fields;
}

void Mask(google::protobuf::Message* m) {
  using google::protobuf::FieldDescriptor;
  const auto* refl = m->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only the fields that are set, so an absent secret is not turned into a
  // mask. Map fields show up here as repeated entry records, so their keys and values are reached
  // too.
  refl->ListFields(*m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(*m, f); ++i)
          Mask(refl->MutableRepeatedMessage(m, f, i));
      } else {
        Mask(refl->MutableMessage(m, f));
      }
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
    bool secret = SecretFields().count(f->full_name()) > 0;
    if (f->is_repeated()) {
      for (int i = 0; i < refl->FieldSize(*m, f); ++i) {
        std::string v = refl->GetRepeatedString(*m, f, i);
        refl->SetRepeatedString(m, f, i, secret ? std::string(kMask) : MaskURLCredentials(v));
      }
    } else {
      std::string v = refl->GetString(*m, f);
      if (v.empty()) continue;
      refl->SetString(m, f, secret ? std::string(kMask) : MaskURLCredentials(v));
    }
  }
}

}  // namespace

std::string MaskURLCredentials(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an "@" in a path or query is
  // not taken for credentials.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" parts the user part from the host, since a password may hold one too: the
  // authority ":p@ss:w@rd@h" becomes ":***@h".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  std::string_view userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  // A user name alone may itself be a token; only "user:" with nothing after it is harmless.
  if (colon != std::string_view::npos && colon + 1 == userinfo.size()) {
    out.append(userinfo);
  } else if (colon != std::string_view::npos) {
    out.append(userinfo.substr(0, colon + 1)).append(kMask);
  } else {
    out.append(kMask);
  }
  out.append(url.substr(start + at));
  return out;
}

std::string MaskedString(const google::protobuf::Message& record) {
  std::unique_ptr<google::protobuf::Message> copy(record.New());
  copy->CopyFrom(record);
  Mask(copy.get());
  return copy->ShortDebugString();
}

}  // namespace proto
