/*
 * Turns a list of user definitions into named, tagged fields and back. The encoder appends
 * everything to one string through writers that share it, and the decoder moves one cursor forward
 * through the input. Decoding dispatches on the field name, checks the tag, then reads the value;
 * unknown names are skipped by tag. Any error ends the whole decode, so no partial list is
 * returned.
 */
#include "kv/acls/user_list_codec.h"

#include <cstdint>

namespace kv::acls {

namespace {

enum Tag : uint8_t { kBool = 1, kInt = 2, kText = 3, kTextList = 4, kRecord = 5 };

// Writes the low bytes of v, highest first: 258 in two bytes is 01 02.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
}

class RecordWriter {
 public:
  // The field count goes out before any field, so the caller must then write exactly that many;
  // nothing checks it.
  explicit RecordWriter(std::string& out, uint16_t fields) : out_(out) { putBE(out_, fields, 2); }
  void Name(std::string_view name, Tag tag) {
    // The length takes one byte, so a name may have at most 255 characters. Bool("AllKeys", true)
    // writes 07, the seven letters, 01, 01.
    out_ += char(name.size());
    out_ += name;
    out_ += char(tag);
  }
  void Bool(std::string_view name, bool v) {
    Name(name, kBool);
    out_ += char(v ? 1 : 0);
  }
  void Int(std::string_view name, int64_t v) {
    // Negative values go out in two's complement: -1 is eight FF bytes.
    Name(name, kInt);
    putBE(out_, uint64_t(v), 8);
  }
  // The form without a name writes a list element, which has neither name nor tag.
  void Text(std::string_view v) {
    putBE(out_, v.size(), 4);
    out_ += v;
  }
  void Text(std::string_view name, std::string_view v) {
    Name(name, kText);
    Text(v);
  }
  void List(std::string_view name, const std::vector<std::string>& v) {
    Name(name, kTextList);
    putBE(out_, v.size(), 4);
    for (const auto& s : v) Text(s);
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Done() const { return at_ == in_.size(); }
  base::Result<uint64_t> BE(int bytes) {
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could overflow for
    // a huge n.
    if (in_.size() - at_ < size_t(bytes)) return truncated();
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(in_[at_++]);
    return v;
  }
  base::Result<std::string> Bytes(size_t n) {
    if (in_.size() - at_ < n) return truncated();
    std::string s(in_.substr(at_, n));
    at_ += n;
    return s;
  }
  base::Result<std::string> Text() {
    ZV_ASSIGN_OR_RETURN(uint64_t n, BE(4));
    return Bytes(n);
  }

 private:
  static base::Error truncated() { return base::Error("truncated user list"); }
  std::string_view in_;
  size_t at_ = 0;
};

// Reads one record, handing each field to fn (name, tag); fn must consume the value.
template <typename Fn>
base::Status readRecord(Reader& r, Fn&& fn, int depth = 0) {
  // Nested records come back here through skip with a greater depth, so this bounds the recursion
  // that input can cause. The outermost record has depth 0, and depth 5 is refused.
  if (depth > 4) return base::Error("user list nested too deeply");
  ZV_ASSIGN_OR_RETURN(uint64_t fields, r.BE(2));
  for (uint64_t i = 0; i < fields; ++i) {
    ZV_ASSIGN_OR_RETURN(uint64_t nlen, r.BE(1));
    ZV_ASSIGN_OR_RETURN(std::string name, r.Bytes(nlen));
    ZV_ASSIGN_OR_RETURN(uint64_t tag, r.BE(1));
    // The tag may be a value outside the enum; expect or skip rejects it.
    ZV_RETURN_IF_ERROR(fn(name, Tag(tag)));
  }
  return base::Ok();
}

// Consumes a value of any tag without keeping it.
base::Status skip(Reader& r, Tag tag, int depth) {
  switch (tag) {
    case kBool:
      return r.BE(1).ok() ? base::Ok() : base::Status(base::Error("truncated user list"));
    case kInt:
      return r.BE(8).ok() ? base::Ok() : base::Status(base::Error("truncated user list"));
    case kText: {
      ZV_ASSIGN_OR_RETURN(std::string s, r.Text());
      return base::Ok();
    }
    case kTextList: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.BE(4));
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(std::string s, r.Text());
      }
      return base::Ok();
    }
    case kRecord:
      return readRecord(
          r, [&](const std::string&, Tag t) { return skip(r, t, depth + 1); }, depth + 1);
  }
  // A value of unknown type has no known length, so the reader cannot step over it. New field
  // names are therefore tolerated, new tags are not.
  return base::Error("unknown field tag " + std::to_string(unsigned(tag)));
}

base::Status expect(Tag got, Tag want, const std::string& name) {
  if (got == want) return base::Ok();
  return base::Error("unexpected type of field " + name);
}

base::Result<std::vector<std::string>> readList(Reader& r) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.BE(4));
  std::vector<std::string> out;
  // Grows as elements arrive instead of reserving n, which comes from the input. Each element
  // takes at least its 4 length bytes, so an inflated count soon ends in a truncation error.
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(std::string s, r.Text());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string EncodeUserList(const std::vector<Definition>& list) {
  std::string out;
  putBE(out, list.size(), 4);
  for (const Definition& d : list) {
    // The counts 6 and 5 must match the calls below; a field added without raising its count would
    // be read as the start of whatever follows.
    RecordWriter w(out, 6);
    w.Name("ChangeSet", kRecord);
    // Writes into the same string as w, so the nested record must be complete before w adds its
    // next field.
    RecordWriter cs(out, 5);
    cs.Int("OnOff", d.Changes.OnOff);
    cs.List("Passwords", d.Changes.Passwords);
    cs.List("Commands", d.Changes.Commands);
    cs.List("KeyPatterns", d.Changes.KeyPatterns);
    cs.List("ChannelPatterns", d.Changes.ChannelPatterns);
    w.Text("Username", d.Username);
    w.Bool("Enabled", d.Enabled);
    w.Bool("AllCommands", d.AllCommands);
    w.Bool("AllKeys", d.AllKeys);
    w.Bool("AllChannels", d.AllChannels);
  }
  return out;
}

base::Result<std::vector<Definition>> DecodeUserList(std::string_view data) {
  Reader r(data);
  ZV_ASSIGN_OR_RETURN(uint64_t count, r.BE(4));
  std::vector<Definition> out;
  for (uint64_t i = 0; i < count; ++i) {
    // Starts afresh for each record: a field missing from the input keeps the default of
    // Definition, and for a repeated name the last value wins.
    Definition d;
    auto field = [&](const std::string& name, Tag tag) -> base::Status {
      if (name == "ChangeSet") {
        ZV_RETURN_IF_ERROR(expect(tag, kRecord, name));
        return readRecord(
            r,
            [&](const std::string& n, Tag t) -> base::Status {
              std::vector<std::string>* list = n == "Passwords"         ? &d.Changes.Passwords
                                               : n == "Commands"        ? &d.Changes.Commands
                                               : n == "KeyPatterns"     ? &d.Changes.KeyPatterns
                                               : n == "ChannelPatterns" ? &d.Changes.ChannelPatterns
                                                                        : nullptr;
              if (list != nullptr) {
                ZV_RETURN_IF_ERROR(expect(t, kTextList, n));
                ZV_ASSIGN_OR_RETURN(*list, readList(r));
                return base::Ok();
              }
              if (n == "OnOff") {
                ZV_RETURN_IF_ERROR(expect(t, kInt, n));
                ZV_ASSIGN_OR_RETURN(uint64_t v, r.BE(8));
                d.Changes.OnOff = int(int64_t(v));
                return base::Ok();
              }
              // The depth is that of the enclosing record, here 1 for ChangeSet, so a record
              // skipped inside it is read at depth 2.
              return skip(r, t, 1);
            },
            1);
      }
      if (name == "Username") {
        ZV_RETURN_IF_ERROR(expect(tag, kText, name));
        ZV_ASSIGN_OR_RETURN(d.Username, r.Text());
        return base::Ok();
      }
      bool* flag = name == "Enabled"       ? &d.Enabled
                   : name == "AllCommands" ? &d.AllCommands
                   : name == "AllKeys"     ? &d.AllKeys
                   : name == "AllChannels" ? &d.AllChannels
                                           : nullptr;
      if (flag != nullptr) {
        ZV_RETURN_IF_ERROR(expect(tag, kBool, name));
        ZV_ASSIGN_OR_RETURN(uint64_t v, r.BE(1));
        *flag = v != 0;
        return base::Ok();
      }
      return skip(r, tag, 0);
    };
    ZV_RETURN_IF_ERROR(readRecord(r, field));
    out.push_back(std::move(d));
  }
  // Leftover bytes mean the count and the data disagree, so the list is refused even though every
  // record parsed.
  if (!r.Done()) return base::Error("trailing bytes after user list");
  return out;
}

}  // namespace kv::acls
