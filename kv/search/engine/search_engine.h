/* The native search engine's flat interface. Every function takes, as its last argument, an
 * error buffer: the address of a text pointer that the caller sets to null; on failure the
 * engine stores there a NUL-terminated message, which the caller releases with
 * err_buffer_free, and returns its empty result (null, 0 or nothing). Success never touches
 * the buffer. A message text never holds a 0 byte: such a byte in a quoted value is replaced
 * by U+FFFD.
 *
 * Handles are opaque. Functions that consume a handle release it on success and on failure
 * alike. A Context may be used from several threads at once (writer calls are serialised
 * among themselves, reads run beside them); every other handle belongs to one thread at a time.
 *
 * The host provides the eight search_directory_* callbacks; the engine calls them on the
 * calling thread, inside the function that needs them. */
#ifndef KV_SEARCH_ENGINE_SEARCH_ENGINE_H_
#define KV_SEARCH_ENGINE_SEARCH_ENGINE_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SchemaBuilder SchemaBuilder;
typedef struct Schema Schema;
typedef struct Document Document;
typedef struct Context Context;
typedef struct AggregationLimitsGuard AggregationLimitsGuard;

/* Errors. */
void err_buffer_free(char* message);

/* Schema building. */
SchemaBuilder* schema_builder_create(char** err);
uint32_t schema_builder_add_text_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                       uint8_t language, uint8_t no_stem, uint8_t no_tokenize,
                                       char** err);
uint32_t schema_builder_add_keyword_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                          char** err);
uint32_t schema_builder_add_facet_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                        char** err);
uint32_t schema_builder_add_u64_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                      uint8_t fast, char** err);
uint32_t schema_builder_add_i64_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                      uint8_t fast, char** err);
uint32_t schema_builder_add_f64_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                      uint8_t fast, char** err);
uint32_t schema_builder_add_bool_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                       uint8_t fast, char** err);
uint32_t schema_builder_add_date_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                       uint8_t fast, char** err);
Schema* schema_builder_build(SchemaBuilder* b, char** err);
void schema_builder_free(SchemaBuilder* b, char** err);
void schema_free(Schema* s, char** err);

/* Documents. */
Document* document_create(char** err);
void document_add_text_field(Document* d, uint32_t field, const uint8_t* value, uint32_t len,
                             char** err);
void document_add_keyword_field(Document* d, uint32_t field, const uint8_t* value, uint32_t len,
                                char** err);
void document_add_facet_field(Document* d, uint32_t field, const uint8_t* path, uint32_t len,
                              char** err);
void document_add_u64_field(Document* d, uint32_t field, uint64_t value, char** err);
void document_add_i64_field(Document* d, uint32_t field, int64_t value, char** err);
void document_add_f64_field(Document* d, uint32_t field, double value, char** err);
void document_add_bool_field(Document* d, uint32_t field, uint8_t value, char** err);
void document_add_date_field(Document* d, uint32_t field, int64_t nanos, char** err);
void document_free(Document* d, char** err);

/* Index contexts. */
Context* context_create(uint64_t directory, uint8_t language, Schema* schema,
                        uint64_t writer_memory_budget, AggregationLimitsGuard* guard, char** err);
Context* context_open(uint64_t directory, uint8_t language, uint64_t writer_memory_budget,
                      AggregationLimitsGuard* guard, char** err);
void context_free(Context* c, char** err);
void context_init_writer(Context* c, char** err);
void context_init_replacing_writer(Context* c, char** err);
void context_reset_writer(Context* c, char** err);
void context_add_document(Context* c, Document* d, char** err);
void context_try_add_document(Context* c, Document* d, char** err);
void context_update_document(Context* c, const uint8_t* key, uint32_t key_len, Document* d,
                             char** err);
void context_delete_document(Context* c, const uint8_t* key, uint32_t key_len, char** err);
void context_commit(Context* c, uint64_t sequence, char** err);
void context_rollback(Context* c, char** err);
void context_reload(Context* c, char** err);
void context_garbage_collect(Context* c, char** err);
uint64_t context_committed_seq(Context* c, char** err);
uint64_t context_num_of_documents(Context* c, char** err);

AggregationLimitsGuard* aggregation_limits_guard_create(uint64_t memory_limit, char** err);
void aggregation_limits_guard_free(AggregationLimitsGuard* g, char** err);

/* Directory: the push the host calls from inside search_directory_atomic_read. */
void search_directory_atomic_read_push(void* buffer, const uint8_t* bytes, uint64_t len,
                                       char** err);

/* Host callbacks. */
int64_t search_directory_read(uint64_t directory, const uint8_t* path, uint32_t path_len,
                              uint64_t offset, uint8_t* buf, uint64_t buf_len);
int64_t search_directory_write(uint64_t directory, const uint8_t* path, uint32_t path_len,
                               const uint8_t* data, uint64_t len);
uint8_t search_directory_delete(uint64_t directory, const uint8_t* path, uint32_t path_len);
uint8_t search_directory_exists(uint64_t directory, const uint8_t* path, uint32_t path_len);
int64_t search_directory_len(uint64_t directory, const uint8_t* path, uint32_t path_len);
void search_directory_flush(uint64_t directory, const uint8_t* path, uint32_t path_len);
void search_directory_atomic_write(uint64_t directory, const uint8_t* path, uint32_t path_len,
                                   const uint8_t* data, uint64_t len);
uint8_t search_directory_atomic_read(uint64_t directory, const uint8_t* path, uint32_t path_len,
                                     void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* KV_SEARCH_ENGINE_SEARCH_ENGINE_H_ */
