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
typedef struct SearchResult SearchResult;
typedef struct DocumentScore DocumentScore;
typedef struct HighlightMetas HighlightMetas;
typedef struct HighlightedString HighlightedString;
typedef struct AggregateResult AggregateResult;

/* One score function of a search: a numeric fast field, a modifier code (0 NONE, 1 LOG,
 * 2 LOG1P, 3 LOG2P, 4 LN, 5 LN1P, 6 LN2P, 7 SQUARE, 8 SQRT, 9 RECIPROCAL), the factor applied
 * after the modifier and the value used for documents without one. */
typedef struct FieldScoreFunc {
  const char* field;
  uint8_t modifier;
  double factor;
  double missing;
} FieldScoreFunc;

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
/* The bytes the index's open writer holds, as its last call left it; 0 with no writer. Takes no
 * lock and never fails. */
uint64_t context_writer_memory(Context* c);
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

/* Queries. They see the index as of the last context_reload. query_syntax 0: the JSON query
 * language; otherwise the query-string syntax. order_by (null for none) sorts by a fast field,
 * descending when order_desc is non-zero; else score functions (with score_mode 0 SUM,
 * 1 MULTIPLY, 2 REPLACE and combine_mode 0 SUM, 1 MULTIPLY) or relevance order. */
SearchResult* context_search(Context* c, const uint8_t* query, uint32_t query_len,
                             uint8_t query_syntax, uint64_t limit, uint64_t offset,
                             const uint8_t* order_by, uint32_t order_by_len, uint8_t order_desc,
                             uint32_t num_score_functions, const FieldScoreFunc* score_functions,
                             uint8_t score_mode, uint8_t combine_mode, uint32_t num_highlight,
                             const char* const* highlight_fields, char** err);
uint64_t context_count(Context* c, const uint8_t* query, uint32_t query_len, uint8_t query_syntax,
                       char** err);

uint32_t search_result_scores_size(const SearchResult* r, char** err);
const DocumentScore* search_result_get_score(const SearchResult* r, uint32_t index, char** err);
const HighlightMetas* search_result_highlight_metas(const SearchResult* r, char** err);
const char* document_score_key(const DocumentScore* d, char** err);
double document_score_score(const DocumentScore* d, char** err);
/* The best fragment (at most 150 bytes) of the text as HTML, the query's terms of the field
 * between the tags; null without a message when the search named no highlight fields or the
 * index is out of range. */
HighlightedString* highlight_metas_highlight(const HighlightMetas* h, uint32_t field_index,
                                             const uint8_t* text, uint32_t text_len,
                                             const uint8_t* open_tag, uint32_t open_len,
                                             const uint8_t* close_tag, uint32_t close_len,
                                             char** err);
const char* highlighted_string_get(const HighlightedString* s, char** err);
void highlighted_string_free(HighlightedString* s, char** err);
void search_result_free(SearchResult* r, char** err);

/* Aggregations: the JSON request over the documents matching the query, its results in the
 * tagged binary form (little-endian; tags 0 map, 1 array, 2 string, 3 u64, 4 i64, 5 f64,
 * 6 bool, 7 null). */
AggregateResult* context_aggregate(Context* c, const uint8_t* query, uint32_t query_len,
                                   uint8_t query_syntax, const uint8_t* request,
                                   uint32_t request_len, char** err);
const uint8_t* aggregate_result_serialized(const AggregateResult* r, char** err);
uint32_t aggregate_result_serialized_len(const AggregateResult* r, char** err);
void aggregate_result_free(AggregateResult* r, char** err);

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
