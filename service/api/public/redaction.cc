#include "service/api/public/redaction.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <map>

#include "service/api/public/auth.h"
#include "service/api/public/handlers.h"
#include "service/util/bytes/size.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

namespace {

std::string ScalarText(const RedactValue& v) {
  switch (v.kind) {
    case RedactValue::Kind::kString:
      return v.text;
    case RedactValue::Kind::kInt:
      return std::to_string(v.i);
    case RedactValue::Kind::kBool:
      return v.b ? "true" : "false";
    case RedactValue::Kind::kDouble: {
      std::string out;
      (void)util::jsonutil::AppendDouble(&out, v.d);
      return out;
    }
    default:
      return "";
  }
}

bool IsZero(const RedactValue& v) {
  switch (v.kind) {
    case RedactValue::Kind::kNull:
      return true;
    case RedactValue::Kind::kString:
      return v.text.empty();
    case RedactValue::Kind::kInt:
      return v.i == 0;
    case RedactValue::Kind::kBool:
      return !v.b;
    case RedactValue::Kind::kDouble:
      return v.d == 0;
    case RedactValue::Kind::kList:
    case RedactValue::Kind::kMap:
      return v.absent;
    case RedactValue::Kind::kRecord:
      return false;
  }
  return false;
}

void Indent(std::string* out, int depth) {
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string* out, const RedactValue& v, bool mask, int depth);

void WriteObject(std::string* out, const std::map<std::string, const RedactValue*>& members,
                 const std::map<std::string, bool>& masks, int depth) {
  if (members.empty()) {
    out->append("{}");
    return;
  }
  out->push_back('{');
  bool first = true;
  for (const auto& [k, val] : members) {
    if (!first) out->push_back(',');
    first = false;
    Indent(out, depth + 1);
    util::jsonutil::AppendQuoted(out, k);
    out->append(": ");
    auto m = masks.find(k);
    Write(out, *val, m != masks.end() && m->second, depth + 1);
  }
  Indent(out, depth);
  out->push_back('}');
}

void CollectFields(const RedactValue& rec, std::map<std::string, const RedactValue*>* members,
                   std::map<std::string, bool>* masks) {
  for (const auto& f : rec.fields) {
    if (f.Embedded || f.Key.empty() || f.Key == "-" || !f.value) continue;
    if (f.OmitEmpty && IsZero(*f.value)) continue;
    (*members)[f.Key] = f.value.get();
    (*masks)[f.Key] = f.Redact;
  }
  for (const auto& f : rec.fields) {
    if (!f.Embedded || !f.value || f.value->kind != RedactValue::Kind::kRecord) continue;
    std::map<std::string, const RedactValue*> inner;
    std::map<std::string, bool> inner_masks;
    CollectFields(*f.value, &inner, &inner_masks);
    for (const auto& [k, v] : inner) {
      if (members->emplace(k, v).second) (*masks)[k] = inner_masks[k];
    }
  }
}

void Write(std::string* out, const RedactValue& v, bool mask, int depth) {
  switch (v.kind) {
    case RedactValue::Kind::kNull:
      out->append("null");
      return;
    case RedactValue::Kind::kString:
    case RedactValue::Kind::kInt:
    case RedactValue::Kind::kBool:
    case RedactValue::Kind::kDouble:
      if (mask) {
        util::jsonutil::AppendQuoted(out, MaskText(ScalarText(v).size()));
      } else if (v.kind == RedactValue::Kind::kString) {
        util::jsonutil::AppendQuoted(out, v.text);
      } else {
        out->append(ScalarText(v));
      }
      return;
    case RedactValue::Kind::kList: {
      if (v.list.empty()) {
        out->append("[]");
        return;
      }
      out->push_back('[');
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out->push_back(',');
        Indent(out, depth + 1);
        Write(out, v.list[i], mask, depth + 1);
      }
      Indent(out, depth);
      out->push_back(']');
      return;
    }
    case RedactValue::Kind::kMap: {
      std::map<std::string, const RedactValue*> members;
      std::map<std::string, bool> masks;
      for (size_t i = 0; i < v.map.size(); ++i) {
        std::string key = mask ? "[REDACTED, i=" + std::to_string(i) + "]" : v.map[i].first;
        members[key] = &v.map[i].second;
        masks[key] = mask;
      }
      WriteObject(out, members, masks, depth);
      return;
    }
    case RedactValue::Kind::kRecord: {
      // The mask does not pass into a record: its own markers decide.
      std::map<std::string, const RedactValue*> members;
      std::map<std::string, bool> masks;
      CollectFields(v, &members, &masks);
      WriteObject(out, members, masks, depth);
      return;
    }
  }
}

std::string SizeText(size_t n) { return util::bytes::Size(n).String(); }

}  // namespace

RedactValue RedactValue::Str(std::string s) {
  RedactValue v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}
RedactValue RedactValue::Int(int64_t x) {
  RedactValue v;
  v.kind = Kind::kInt;
  v.i = x;
  return v;
}
RedactValue RedactValue::Bool(bool x) {
  RedactValue v;
  v.kind = Kind::kBool;
  v.b = x;
  return v;
}
RedactValue RedactValue::List(std::vector<RedactValue> l) {
  RedactValue v;
  v.kind = Kind::kList;
  v.list = std::move(l);
  return v;
}
RedactValue RedactValue::Map(std::vector<MapEntry> m) {
  RedactValue v;
  v.kind = Kind::kMap;
  v.map = std::move(m);
  return v;
}
RedactValue RedactValue::Headers(const util::httpconv::Header& h) {
  std::vector<MapEntry> m;
  for (const auto& [k, vs] : h) {
    std::vector<RedactValue> l;
    for (const auto& x : vs) l.push_back(Str(x));
    m.push_back({k, List(std::move(l))});
  }
  return Map(std::move(m));
}
RedactValue RedactValue::Record() {
  RedactValue v;
  v.kind = Kind::kRecord;
  return v;
}
RedactValue& RedactValue::Add(std::string key, RedactValue v, bool redact, bool omit_empty) {
  Field f;
  f.Key = std::move(key);
  f.Redact = redact;
  f.OmitEmpty = omit_empty;
  f.value = std::make_shared<RedactValue>(std::move(v));
  fields.push_back(std::move(f));
  return *this;
}

std::string MaskText(size_t len) {
  return "[REDACTED, len=" + std::to_string(len) + ", size=" + SizeText(len) + "]";
}

base::Result<std::string> RedactMarshal(const RedactValue& v) {
  std::string out;
  Write(&out, v, false, 0);
  return out;
}

void SetRedactableResponse(server::Ctx& c, RedactValue v) {
  c.SetLocal(kResponseLocal, std::make_shared<const RedactValue>(std::move(v)));
}

namespace {

// The answer redacted when the request asks for it; `st` is the chain's outcome.
base::Status RedactAnswer(server::Ctx& c, base::Status st) {
  const std::any* flag = c.Local(kShouldRedactLocal);
  if (flag == nullptr) return st;
  const bool* redact = std::any_cast<bool>(flag);
  if (redact == nullptr || !*redact) return st;
  const std::any* resp = c.Local(kResponseLocal);
  const auto* value = resp ? std::any_cast<std::shared_ptr<const RedactValue>>(resp) : nullptr;
  if (value != nullptr && *value) {
    auto body = RedactMarshal(**value);
    if (!body) {
      std::printf("failed to redact the response: %s\n", body.error().ToString().c_str());
      c.SetBody("");
    } else {
      c.SetBody(std::move(*body));
    }
    return base::Ok();
  }
  c.SetBody("");
  return st;
}

}  // namespace

base::Status WithResponseRedaction(server::Ctx& c) {
  base::Status st = c.Next();
  if (c.Deferred()) {
    // The answer comes later: it is redacted then.
    c.OnAnswer([](server::Ctx& a) { (void)RedactAnswer(a, base::Ok()); });
    return st;
  }
  return RedactAnswer(c, std::move(st));
}

}  // namespace zolvex::api::publicapi
