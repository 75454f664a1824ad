// The flat exported interface of the vector engine: opaque handles, (pointer, length) strings
// and an error buffer as the last parameter. On failure a function stores a text in the error
// buffer (when it is not null) and returns its failure value; the caller releases the text
// with vector_err_buffer_free. Faults inside the engine are caught here and reported as texts.
// Every function may be called from any thread, concurrently on one index handle.
#pragma once

#include <cstdint>

extern "C" {

struct VectorContext;
struct CQueryResult;

uint64_t vector_max_dimension();

VectorContext* vector_context_create(uint64_t kv_handle, uint64_t dimension, uint8_t metric,
                                     uint64_t write_concurrency, char** err);
VectorContext* vector_context_open(uint64_t kv_handle, uint64_t write_concurrency, char** err);
void vector_context_free(VectorContext* ctx, char** err);

uint8_t vector_context_upsert(VectorContext* ctx, const uint8_t* id, uint32_t id_len,
                              const float* values, uint64_t count, char** err);
uint8_t vector_context_delete(VectorContext* ctx, const uint8_t* id, uint32_t id_len, char** err);
uint8_t vector_context_get(VectorContext* ctx, const uint8_t* id, uint32_t id_len, float* out,
                           uint64_t out_count, char** err);
CQueryResult* vector_context_query(VectorContext* ctx, const float* values, uint64_t count,
                                   uint64_t top_k, uint8_t profile, char** err);

uint32_t vector_query_result_hits_len(const CQueryResult* r, char** err);
const uint8_t* vector_query_result_hit_id_ptr(const CQueryResult* r, uint32_t i, char** err);
uint32_t vector_query_result_hit_id_len(const CQueryResult* r, uint32_t i, char** err);
float vector_query_result_hit_score(const CQueryResult* r, uint32_t i, char** err);
void vector_query_result_free(CQueryResult* r, char** err);

uint64_t vector_context_count(VectorContext* ctx, char** err);
uint64_t vector_context_dimension(VectorContext* ctx, char** err);
uint8_t vector_context_metric(VectorContext* ctx, char** err);
uint64_t vector_context_memory_usage(VectorContext* ctx, char** err);
uint64_t vector_context_drain_maintenance(VectorContext* ctx, uint64_t budget, uint64_t* remaining,
                                          char** err);
void vector_context_maintenance_cursor(VectorContext* ctx, uint64_t* head, uint64_t* tail,
                                       char** err);

void vector_context_apply_commit(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                 char** err);
void vector_context_apply_root(VectorContext* ctx, const uint8_t* value, uint32_t len, char** err);
void vector_context_apply_id_counter(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                     char** err);
void vector_context_apply_live_count(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                     char** err);
void vector_context_apply_maintenance_meta(VectorContext* ctx, const uint8_t* value, uint32_t len,
                                           char** err);
void vector_context_apply_tree_link(VectorContext* ctx, const uint8_t* key, uint32_t key_len,
                                    const uint8_t* value, uint32_t value_len, char** err);
void vector_context_evict_tree_record(VectorContext* ctx, const uint8_t* key, uint32_t key_len,
                                      char** err);
}
