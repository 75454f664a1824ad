/*
 * Converts a maintenance job to its stored bytes and back. Every form starts with a one-byte tag
 * and the posting id; a reassignment adds a centroid count and, if that is not zero, one shared
 * dimension followed by the floats. Decoding branches on the tag and then requires the input to be
 * used up.
 */
#include "kv/vector/engine/spann/maintenance_job.h"

namespace kv::vector::engine::spann {
namespace {
constexpr uint32_t kMaxEmptyCentroids = 65536;
}  // namespace

// Appends to out and leaves the bytes already there in place.
void MaintenanceJob::encode_into(Bytes& out) const {
  Encoder e;
  e.write_u8(static_cast<uint8_t>(kind));
  e.write_u64(posting);
  if (kind == JobKind::kReassign) {
    e.write_u32(static_cast<uint32_t>(centroids.size()));
    if (!centroids.empty()) {
      // The dimension is stored once, taken from the first centroid, so the others must have the
      // same length for decode to split the floats correctly.
      e.write_u32(static_cast<uint32_t>(centroids[0].size()));
      for (const auto& c : centroids)
        for (float f : c) e.write_f32(f);
    }
  }
  const Bytes& b = e.bytes();
  out.insert(out.end(), b.begin(), b.end());
}

VectorResult<MaintenanceJob> MaintenanceJob::decode(ByteView bytes) {
  constexpr std::string_view kTrailing = "maintenance job has trailing bytes";
  Decoder d(bytes);
  ZV_VEC_ASSIGN(uint8_t tag, d.read_u8());
  // The kind is a placeholder until the tag selects the real one.
  MaintenanceJob job{JobKind::kSplit, 0, {}};
  switch (tag) {
    case 1:
    case 2:
    case 4: {
      job.kind = static_cast<JobKind>(tag);
      ZV_VEC_ASSIGN(job.posting, d.read_u64());
      break;
    }
    case 3: {
      job.kind = JobKind::kReassign;
      ZV_VEC_ASSIGN(job.posting, d.read_u64());
      ZV_VEC_ASSIGN(uint32_t n, d.read_u32());
      if (n > 0) {
        ZV_VEC_ASSIGN(uint32_t dim, d.read_u32());
        if (uint64_t{n} * dim * 4 > d.remaining())
          return VectorError::Corrupt(kTruncatedRecordText);
        // Empty centroids take no bytes; bound their number so a damaged record cannot make
        // the decoder allocate without limit.
        if (dim == 0 && n > kMaxEmptyCentroids)
          return VectorError::Corrupt("maintenance job has too many centroids");
        job.centroids.assign(n, std::vector<float>(dim));
        for (auto& c : job.centroids)
          for (float& f : c) {
            ZV_VEC_ASSIGN(f, d.read_f32());
          }
      }
      break;
    }
    default:
      return VectorError::Corrupt("unknown maintenance job");
  }
  // A split record is exactly 9 bytes, so a tenth byte is an error.
  if (d.remaining() != 0) return VectorError::Corrupt(kTrailing);
  return job;
}

}  // namespace kv::vector::engine::spann
