/*
 * Supplies the primitives that the decoders of each kind share, the dispatch from type byte to
 * decoder, and the handler defaults that refuse a kind. ReadValue wraps the body in a ValueReader,
 * takes the type byte and passes both to ReadObject, whose chosen decoder pulls lengths, strings
 * and numbers from the same reader. Each read moves the buffer forward, so calls must follow the
 * payload's field order exactly. Errors return at once, and elements handed over before one are
 * not taken back.
 */
#include "kv/rdb/reader.h"

#include <charconv>
#include <string>

#include "kv/errors/errors.h"

namespace kv::rdb {

namespace {

base::Error notSupported(std::string_view kind) { return errors::RDBTypeNotSupported(kind); }

// Builds an element function that fails whatever its arguments. The refusal comes with the first
// element, not when the function is fetched, so an empty list passes even a handler that does not
// take lists.
template <typename... A>
std::function<base::Status(A...)> refuser(std::string_view kind) {
  // The closure may outlive the view it was made from, so it keeps its own copy.
  std::string k(kind);
  return [k](A...) -> base::Status { return notSupported(k); };
}

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

// Reads n bytes as a little-endian number.
template <typename T>
base::Result<T> readLE(MemoryBuffer& b, size_t n) {
  ZV_ASSIGN_OR_RETURN(std::string_view v, b.Get(n));
  T out = 0;
  // Runs from the last byte to the first: 01 02 gives 0x0201, or 513. The cast to uint8_t keeps
  // bytes above 0x7F from being sign-extended into the higher bits.
  for (size_t i = n; i-- > 0;) out = (out << 8) | static_cast<uint8_t>(v[i]);
  return out;
}

// Reads n bytes with the most significant first; n may be smaller than T, as when a 4-byte length
// is read into 64 bits.
template <typename T>
base::Result<T> readBE(MemoryBuffer& b, size_t n) {
  ZV_ASSIGN_OR_RETURN(std::string_view v, b.Get(n));
  T out = 0;
  for (size_t i = 0; i < n; ++i) out = (out << 8) | static_cast<uint8_t>(v[i]);
  return out;
}

}  // namespace

// ---- default handler operations: the kind is not taken ----

base::Status ValueHandler::HandleString(std::string_view, std::string_view) {
  return notSupported("string");
}
ValueHandler::ElementFn ValueHandler::ListEntryHandler(std::string_view) {
  return refuser<std::string_view>("list");
}
ValueHandler::ElementFn ValueHandler::SetEntryHandler(std::string_view) {
  return refuser<std::string_view>("set");
}
ValueHandler::ZsetFn ValueHandler::ZsetEntryHandler(std::string_view) {
  return refuser<std::string_view, double>("zset");
}
ValueHandler::PairFn ValueHandler::HashEntryHandler(std::string_view) {
  return refuser<std::string_view, std::string_view>("hash");
}
ValueHandler::HashExpFn ValueHandler::HashWithExpEntryHandler(std::string_view) {
  return refuser<std::string_view, std::string_view, TimePoint>("hash");
}
base::Status ValueHandler::HandleModule(std::string_view, std::string_view, std::string_view) {
  return notSupported("json");
}
ValueHandler::StreamEntryFn ValueHandler::StreamEntryHandler(std::string_view) {
  return refuser<const StreamEntry&>("stream");
}
ValueHandler::StreamGroupFn ValueHandler::StreamGroupHandler(std::string_view) {
  return refuser<const StreamConsumerGroup&>("stream");
}
ValueHandler::ArrayFn ValueHandler::ArrayEntryHandler(std::string_view) {
  return refuser<uint64_t, std::string_view>("array");
}
base::Status ValueHandler::HandleLibrary(std::string_view) { return notSupported("library"); }

// ---- primitives ----

base::Result<std::pair<uint64_t, bool>> ValueReader::ReadLenSpecial() {
  ZV_ASSIGN_OR_RETURN(std::string_view first, buf_.Get(1));
  uint8_t b = static_cast<uint8_t>(first[0]);
  // The top two bits choose the form. 00 holds 0 to 63 in the byte itself, 01 adds a second byte
  // for 14 bits (0x41 0x02 gives 258), and 11 marks a special string code. 10 leaves the switch to
  // be matched as a whole byte.
  switch (b >> 6) {
    case 0:
      return std::pair<uint64_t, bool>(b & 0x3F, false);
    case 1: {
      ZV_ASSIGN_OR_RETURN(std::string_view next, buf_.Get(1));
      uint64_t n = (static_cast<uint64_t>(b & 0x3F) << 8) | static_cast<uint8_t>(next[0]);
      return std::pair<uint64_t, bool>(n, false);
    }
    case 3:
      return std::pair<uint64_t, bool>(b & 0x3F, true);
    default:
      break;
  }
  if (b == 0x80) {
    ZV_ASSIGN_OR_RETURN(uint64_t n, readBE<uint64_t>(buf_, 4));
    return std::pair<uint64_t, bool>(n, false);
  }
  if (b == 0x81) {
    ZV_ASSIGN_OR_RETURN(uint64_t n, readBE<uint64_t>(buf_, 8));
    return std::pair<uint64_t, bool>(n, false);
  }
  // Reached by 0x82 to 0xBF, which share the 10 prefix but name no length form.
  return err(kErrLengthEncoding);
}

base::Result<uint64_t> ValueReader::ReadLen() {
  ZV_ASSIGN_OR_RETURN(auto l, ReadLenSpecial());
  return l.first;
}

base::Result<uint64_t> ValueReader::ReadCount(uint64_t min_bytes) {
  ZV_ASSIGN_OR_RETURN(uint64_t n, ReadLen());
  // Dividing what is left, rather than multiplying n, cannot overflow. With 10 bytes left and
  // min_bytes 2, 5 passes and 6 is refused; a count of 0 passes even at the end of the input.
  if (n > buf_.Remaining() / (min_bytes == 0 ? 1 : min_bytes)) return err(kErrBadDataFormat);
  return n;
}

base::Result<Str> ValueReader::ReadString() {
  ZV_ASSIGN_OR_RETURN(auto l, ReadLenSpecial());
  // An ordinary length is followed by that many raw bytes, returned as a view without copying. A
  // special one is a code that selects an integer or LZF form.
  if (!l.second) {
    ZV_ASSIGN_OR_RETURN(std::string_view v, buf_.Get(l.first));
    return Str(v);
  }
  switch (l.first) {
    case 0: {
      ZV_ASSIGN_OR_RETURN(uint8_t v, ReadUint8());
      // Integer forms are signed and become decimal text, so the byte 0xFF reads as "-1".
      return Str(std::to_string(static_cast<int8_t>(v)));
    }
    case 1: {
      ZV_ASSIGN_OR_RETURN(uint16_t v, ReadUint16());
      return Str(std::to_string(static_cast<int16_t>(v)));
    }
    case 2: {
      ZV_ASSIGN_OR_RETURN(uint32_t v, ReadUint32());
      return Str(std::to_string(static_cast<int32_t>(v)));
    }
    case 3: {
      // The compressed length comes first, then the uncompressed one, then the packed bytes.
      ZV_ASSIGN_OR_RETURN(auto c, ReadLenSpecial());
      ZV_ASSIGN_OR_RETURN(auto u, ReadLenSpecial());
      // Checked on the declared size, before any decompression is done for it.
      if (limit_ > 0 && u.first > limit_) return err(kErrUncompressedTooBig);
      ZV_ASSIGN_OR_RETURN(std::string_view packed, buf_.Get(c.first));
      ZV_ASSIGN_OR_RETURN(std::string out, DecompressLZF(packed, u.first));
      return Str(std::move(out));
    }
    default:
      return err(kErrStringEncoding);
  }
}

base::Result<uint8_t> ValueReader::ReadUint8() {
  ZV_ASSIGN_OR_RETURN(std::string_view v, buf_.Get(1));
  return static_cast<uint8_t>(v[0]);
}
// Fixed-width integers are little-endian here, unlike the multi-byte lengths above; the BE
// variants serve fields stored the other way round.
base::Result<uint16_t> ValueReader::ReadUint16() { return readLE<uint16_t>(buf_, 2); }
base::Result<uint32_t> ValueReader::ReadUint32() { return readLE<uint32_t>(buf_, 4); }
base::Result<uint64_t> ValueReader::ReadUint64() { return readLE<uint64_t>(buf_, 8); }
base::Result<uint32_t> ValueReader::ReadUint32BE() { return readBE<uint32_t>(buf_, 4); }
base::Result<uint64_t> ValueReader::ReadUint64BE() { return readBE<uint64_t>(buf_, 8); }

// ---- number texts ----

namespace {
base::Error badNumber(std::string_view text) {
  return base::Error("parsing \"" + std::string(text) + "\": invalid syntax");
}
}  // namespace

base::Result<double> ParseFloatText(std::string_view text) {
  std::string_view t = text;
  // from_chars takes no plus sign; a sign before another sign stays refused.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The parse must end at the end of the text, so "1.5x" is refused, as are empty and out-of-range
  // texts. The error quotes the text as given, including a plus sign removed above.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return badNumber(text);
  return v;
}

// Follows the same rules as ParseFloatText, for whole numbers in the int64_t range: "+12" gives
// 12, while "12.5" stops at the dot and is refused.
base::Result<int64_t> ParseIntText(std::string_view text) {
  std::string_view t = text;
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return badNumber(text);
  return v;
}

// ---- dispatch ----

base::Status ReadObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  // Kinds with several encodings are also given the type, since their decoder must choose among
  // them. A new type needs a case both here and in its decoder.
  switch (type) {
    case kTypeString:
      return ReadStringObject(r, key, h);
    case kTypeList:
    case kTypeListZiplist:
    case kTypeListQuicklist:
    case kTypeListQuicklist2:
      return ReadListObject(r, type, key, h);
    case kTypeSet:
    case kTypeSetIntset:
    case kTypeSetListpack:
      return ReadSetObject(r, type, key, h);
    case kTypeZset:
    case kTypeZset2:
    case kTypeZsetZiplist:
    case kTypeZsetListpack:
      return ReadZsetObject(r, type, key, h);
    case kTypeHash:
    case kTypeHashZipmap:
    case kTypeHashZiplist:
    case kTypeHashListpack:
    case kTypeHashMetadata:
    case kTypeHashListpackEx:
      return ReadHashObject(r, type, key, h);
    case kTypeStreamListpacks:
    case kTypeStreamListpacks2:
    case kTypeStreamListpacks3:
      return ReadStreamObject(r, type, key, h);
    case kTypeModule2:
      return ReadModuleObject(r, key, h);
    case kTypeArray:
      return ReadArrayObject(r, key, h);
    default:
      return UnknownObjectType(type);
  }
}

base::Status ReadValue(std::string_view key, std::string_view body, ValueHandler& handler,
                       uint64_t limit) {
  ValueReader r(MemoryBuffer(body), limit);
  // The type byte is consumed here, so decoders start at the first byte of the body. If it cannot
  // be read, the handler is never called.
  ZV_ASSIGN_OR_RETURN(uint8_t type, r.ReadUint8());
  return ReadObject(r, type, key, handler);
}

base::Status ReadFunctions(std::string_view body,
                           const std::function<base::Status(std::string_view code)>& fn) {
  // A limit of 0 turns off the size check on compressed library code.
  ValueReader r(MemoryBuffer(body), 0);
  // Records follow one another with no count in front, so the loop runs until the bytes are used
  // up. An empty body succeeds without calling fn.
  while (r.buffer().Remaining() > 0) {
    ZV_ASSIGN_OR_RETURN(uint8_t op, r.ReadUint8());
    if (op == kOpcodeFunctionPreGA) return err(kErrPreReleaseFunctions);
    if (op != kOpcodeFunction2) return UnexpectedFunctionOpcode(op);
    ZV_ASSIGN_OR_RETURN(Str code, r.ReadString());
    // An error from fn stops the loop; libraries from earlier records have been handed over by
    // then.
    ZV_RETURN_IF_ERROR(fn(code.view()));
  }
  return base::Ok();
}

}  // namespace kv::rdb
