/*
 * Turns error values into display text and raises unrecoverable faults. The text is built afresh
 * from the kind and the numbers or string stored with it, so nothing is formatted until someone
 * asks.
 */
#include "kv/vector/engine/error.h"

#include <string>

namespace kv::vector::engine {

std::string VectorError::ToString() const {
  // There is no default label, so a compiler's switch warning can point out a kind added without a
  // text.
  switch (kind_) {
    case VectorErrorKind::kInvalidDimension:
      return "vector dimension must be between 1 and " + std::to_string(kMaxDimension) + ", got " +
             std::to_string(a_);
    case VectorErrorKind::kDimensionMismatch:
      return "vector dimension mismatch: expected " + std::to_string(a_) + ", got " +
             std::to_string(b_);
    case VectorErrorKind::kNonFiniteValue:
      return "f32 vector contains a non-finite value";
    case VectorErrorKind::kZeroVector:
      return "cosine metric does not accept zero vectors";
    case VectorErrorKind::kInvalidTopK:
      return "top-k capacity must be positive";
    case VectorErrorKind::kInvalidConfig:
      return "invalid SPANN config: " + std::string(fixed_);
    case VectorErrorKind::kDuplicateId:
      return "vector id " + std::to_string(a_) + " already exists in the index";
    case VectorErrorKind::kIdSpaceExhausted:
      return "SPANN slot id space is exhausted";
    case VectorErrorKind::kStoreIo:
      // Only this kind reads owned_, which holds its own copy; the others with text view static
      // strings.
      return "vector store I/O error: " + owned_;
    case VectorErrorKind::kCorrupt:
      return "corrupt data: " + std::string(fixed_);
    case VectorErrorKind::kIndexMissing:
      return "index not found";
    case VectorErrorKind::kInvalidState:
      return "invalid state: " + std::string(fixed_);
    case VectorErrorKind::kWriteRejected:
      return "the vector store rejected the write";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "unknown vector error";
}

// Never returns: the exception unwinds the caller's stack, running destructors.
void Fault(const std::string& message) { throw EngineFault(message); }

}  // namespace kv::vector::engine
