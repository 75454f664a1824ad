// The host's key-value callbacks that the engine calls (defined by the host, which finds its
// store by `handle`), and the two functions the engine offers back to the host for them.
// Every pointer is borrowed for the call; a null pointer comes only with a length of 0.
#pragma once

#include <cstdint>

extern "C" {

// 0 not found; 1 failure; 2 found but longer than the buffer; n + 3 found with n bytes copied.
int64_t vector_kv_read_exact_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                  uint8_t* buf, uint64_t buf_len);
int64_t vector_kv_read_exact_uncached_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                           uint8_t* buf, uint64_t buf_len);
// 0 not found; 1 found and pushed into `dest` through vector_kv_read_into_push; 2 failure.
uint8_t vector_kv_read_into(uint64_t handle, const uint8_t* key, uint32_t key_len, void* dest);
// 0 done; 1 failure.
uint8_t vector_kv_read_exact_many_uncached_into(uint64_t handle, const uint8_t* keys,
                                                uint32_t key_len, uint32_t count,
                                                uint64_t value_len, uint8_t* values,
                                                uint8_t* found);
// 0 accepted; 1 refused.
uint8_t vector_kv_set(uint64_t handle, const uint8_t* key, uint32_t key_len, const uint8_t* value,
                      uint64_t value_len);
uint8_t vector_kv_set_uncached(uint64_t handle, const uint8_t* key, uint32_t key_len,
                               const uint8_t* value, uint64_t value_len);
uint8_t vector_kv_delete(uint64_t handle, const uint8_t* key, uint32_t key_len);

// Appends `len` bytes to the engine's destination buffer handed to vector_kv_read_into. On
// failure sets *err (when err is not null) to a text the caller releases with
// vector_err_buffer_free.
void vector_kv_read_into_push(void* dest, const uint8_t* bytes, uint64_t len, char** err);
// Releases a text returned through an error buffer; null does nothing.
void vector_err_buffer_free(char* text);
}
