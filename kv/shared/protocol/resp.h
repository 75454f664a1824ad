// RESP is the reply encoder: one implementation writes RESP2, the other RESP3 (falling back to
// RESP2's forms wherever the protocols agree). Encoders are stateless singletons shared by all
// connections; each call appends one protocol element, or a collection header, to the caller's
// buffer, which belongs to one client and is written by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::shared::protocol {

inline constexpr std::string_view kErrStreamedStrings =
    "ERR streamed strings are not available in RESP2";
inline constexpr std::string_view kErrStreamedCollections =
    "ERR streamed collections are not available in RESP2";

class RESP {
 public:
  virtual ~RESP() = default;

  // Collection headers; the next n (maps: 2n) values written are the elements. A negative n
  // announces a streamed collection in RESP3 ("*?", "%?", ">?", "~?").
  virtual void BeginArray(std::string& out, int64_t n) const = 0;
  virtual void BeginMap(std::string& out, int64_t n) const = 0;
  virtual void BeginPush(std::string& out, int64_t n) const = 0;
  virtual void BeginSet(std::string& out, int64_t n) const = 0;
  virtual void BeginStringStream(std::string& out) const = 0;
  virtual void EndCollectionStream(std::string& out) const = 0;
  virtual void EndStringStream(std::string& out) const = 0;
  virtual unsigned Version() const = 0;
  virtual void WriteBigNumber(std::string& out, std::string_view digits) const = 0;
  virtual void WriteBlob(std::string& out, std::string_view bytes) const = 0;
  virtual void WriteBlobError(std::string& out, std::string_view text) const = 0;
  virtual void WriteBool(std::string& out, bool flag) const = 0;
  virtual void WriteDouble(std::string& out, double value) const = 0;
  // The error's text starts with its class ("ERR", "WRONGTYPE" ...); CR and LF become blanks.
  virtual void WriteError(std::string& out, std::string_view text) const = 0;
  virtual void WriteInt(std::string& out, int64_t n) const = 0;
  virtual void WriteNull(std::string& out) const = 0;
  virtual void WriteNullArray(std::string& out) const = 0;
  virtual void WriteOK(std::string& out) const = 0;
  // A simple string; CR and LF become blanks.
  virtual void WriteString(std::string& out, std::string_view text) const = 0;
  virtual void WriteStringStream(std::string& out, std::string_view chunk) const = 0;
  virtual void WriteVerbatimString(std::string& out, std::string_view format,
                                   std::string_view text) const = 0;

  // Conveniences over base::Error (the text of the whole cause chain).
  void WriteError(std::string& out, const base::Error& err) const {
    WriteError(out, err.ToString());
  }
  void WriteBlobError(std::string& out, const base::Error& err) const {
    WriteBlobError(out, err.ToString());
  }
};

// The encoder of a protocol version: 3 gives RESP3, every other value RESP2.
const RESP& EncoderFor(unsigned version);
const RESP& Resp2();
const RESP& Resp3();

// Appends the decimal text of n.
void AppendInt(std::string& out, int64_t n);

}  // namespace kv::shared::protocol
