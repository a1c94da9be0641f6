// MD5 (RFC 1321) for the digests of library files in the tombstone's build-id
// lines. Incremental, no allocation, no locks; the context lives wherever the
// caller puts it.
#ifndef ZV_COMMON_MD5_H
#define ZV_COMMON_MD5_H

#include <stddef.h>
#include <stdint.h>

#define MD5_DIGEST_SIZE 16
#define MD5_HEX_SIZE 33  // 32 digits and the NUL

struct md5_context {
  uint32_t state[4];   // A, B, C, D
  uint64_t length;     // bytes hashed so far
  uint8_t buffer[64];  // a partial block waiting for more input
};

// Starts a digest.
void md5_init(md5_context* context);
// Adds length bytes at data; any split of the input gives the same digest.
void md5_update(md5_context* context, const void* data, size_t length);
// Pads, writes the 16 digest bytes and clears the context (it must be
// md5_init'ed again before reuse).
void md5_final(md5_context* context, uint8_t digest[MD5_DIGEST_SIZE]);
// The digest of one buffer: init, update, final.
void md5_buffer(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]);
// Bytes read per read() by md5_file: the digest's whole memory, whatever
// the file's size.
#define MD5_FILE_CHUNK 65536
// The digest of the first length bytes read from fd at its current
// position, read() after read() through one static MD5_FILE_CHUNK buffer
// (not reentrant). Returns 0; the errno of a failed read (EINTR repeats);
// or ENODATA when the file ends before length bytes (it shrank). The
// digest is written only on success.
int md5_file(int fd, uint64_t length, uint8_t digest[MD5_DIGEST_SIZE]);
// The same through the caller's MD5_FILE_CHUNK bytes at chunk: for threads
// that digest files side by side.
int md5_file_using(int fd, uint64_t length, uint8_t digest[MD5_DIGEST_SIZE], char* chunk);
// 32 lower-case hexadecimal digits and a NUL into out, as md5sum prints them.
void md5_to_hex(const uint8_t digest[MD5_DIGEST_SIZE], char out[MD5_HEX_SIZE]);

#endif
