// Errors of the full-text index library. Library operations report failures by throwing
// FtsError; the engine's call guard turns them into messages. Any other exception escaping the
// library is an internal failure (a broken invariant). Plain value types.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace fts {

// Kinds of I/O failure, as the directory layer distinguishes them.
enum class IoKind { kInvalidData, kInvalidInput, kWriteZero, kUnsupported, kOther, kNotFound };

enum class ErrorKind {
  kIo,         // a bare I/O failure
  kOpenRead,   // a file could not be opened for reading
  kOpenWrite,  // a file could not be opened for writing
  kDelete,     // a file could not be deleted
  kFileAlreadyExists,
  kFileDoesNotExist,
  kLockBusy,
  kLockIo,
  kLockFailure,  // a writer could not take the index-writer lock
  kInvalidArgument,
  kCorrupted,
  kSchema,
  kFacetParse,
  kInternal,
};

class FtsError : public std::runtime_error {
 public:
  FtsError(ErrorKind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// Texts of the I/O kinds.
inline const char* IoKindText(IoKind k) {
  switch (k) {
    case IoKind::kInvalidData:
      return "invalid data";
    case IoKind::kInvalidInput:
      return "invalid input parameter";
    case IoKind::kWriteZero:
      return "write zero";
    case IoKind::kUnsupported:
      return "unsupported";
    case IoKind::kNotFound:
      return "entity not found";
    case IoKind::kOther:
      break;
  }
  return "other error";
}

inline FtsError IoError(IoKind k) { return FtsError(ErrorKind::kIo, IoKindText(k)); }
inline FtsError IoError(std::string text) { return FtsError(ErrorKind::kIo, std::move(text)); }

inline FtsError OpenReadError(const std::string& path, const std::string& cause) {
  return FtsError(ErrorKind::kOpenRead, "Failed to open file for read: '" + path + "': " + cause);
}
inline FtsError OpenWriteError(const std::string& path, const std::string& cause) {
  return FtsError(ErrorKind::kOpenWrite, "Failed to open file for write: '" + path + "': " + cause);
}
inline FtsError DeleteError(const std::string& path, const std::string& cause) {
  return FtsError(ErrorKind::kDelete, "Failed to delete file '" + path + "': " + cause);
}
inline FtsError FileAlreadyExists(const std::string& path) {
  return FtsError(ErrorKind::kFileAlreadyExists, "File already exists: '" + path + "'");
}
inline FtsError FileDoesNotExist(const std::string& path) {
  return FtsError(ErrorKind::kFileDoesNotExist, "File does not exist: '" + path + "'");
}
inline FtsError InvalidArgument(const std::string& what) {
  return FtsError(ErrorKind::kInvalidArgument, "An invalid argument was passed: '" + what + "'");
}
inline FtsError Corrupted(const std::string& what) {
  return FtsError(ErrorKind::kCorrupted, "Data corrupted: " + what);
}

}  // namespace fts
