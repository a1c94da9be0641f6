/*
 * Computes MD5 digests of memory and of files. A context goes through md5_init, then md5_update
 * for each piece of input, then md5_final; it carries the four state words, the byte count and the
 * partial block, and the count modulo 64 tells how much of that block is filled. transform alone
 * mixes input into the state. The file functions feed one context chunk by chunk and hand out a
 * digest only once the whole requested length has been read.
 */
#include "common/md5.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

// RFC 1321, section 3.4: four rounds of sixteen steps over a 64-byte block
// seen as sixteen little-endian words. The steps are written out so the
// compiler keeps A..D in registers; whole blocks of the input are hashed in
// place and only a partial block is copied.

namespace {

// n must lie in 1..31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  // memcpy rather than a pointer cast, because p may have any alignment when a block is hashed in
  // the caller's buffer.
  memcpy(&v, p, 4);  // one unaligned load on x86
  return v;
#else
  // Each byte is widened before its shift; otherwise it would promote to signed int, and a high
  // byte of 0x80 or more would not fit after << 24.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
#endif
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The auxiliary functions of section 3.4; F and G in their cheaper
// equivalent forms (select written with xor/and).
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Updates only a. The callers rotate the argument order (a, then d, c, b) instead of moving values
// between variables. It expands to two statements, so it can't be the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, word, constant, shift) \
  (a) += f((b), (c), (d)) + (word) + (constant);       \
  (a) = rotl((a), (shift)) + (b)

// Folds one 64-byte block into state. The order of the steps matters, as each one reads the words
// that earlier ones changed.
void transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1: constants are floor(abs(sin(i + 1)) * 2^32).
  MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

  // Round 2.
  MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
  // The word index advances by 5 modulo 16 in this round: 1, 6, 11, 0, 5 and so on, so each word
  // is used once.
  MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // Round 3.
  MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
  // Here the index advances by 3 modulo 16: 5, 8, 11, 14, 1.
  MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // Round 4.
  MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
  // Here it advances by 7 modulo 16: 0, 7, 14, 5, 12.
  MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The block's result is added to the previous state, modulo 2^32, which chains it to the blocks
  // before.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_init(md5_context* context) {
  // Section 3.3: the initial words A..D.
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->length = 0;
}

// With 10 bytes waiting, an update of 100 takes 54 to complete the block, hashes it, and leaves 46
// in the buffer for later.
void md5_update(md5_context* context, const void* data, size_t length) {
  if (length == 0) return;  // data may then be null
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // Read before length grows: this is the fill level of the buffer left by earlier calls.
  size_t used = static_cast<size_t>(context->length % 64);
  context->length += length;

  // Top up a waiting partial block first.
  if (used != 0) {
    size_t take = 64 - used;
    if (take > length) take = length;
    memcpy(context->buffer + used, input, take);
    input += take;
    length -= take;
    // The input ran out before the block was full, so there is nothing to hash yet.
    if (used + take < 64) return;
    transform(context->state, context->buffer);
  }
  for (; length >= 64; input += 64, length -= 64) transform(context->state, input);
  // The buffer holds nothing pending at this point, so the remainder, under 64 bytes, goes to its
  // start.
  if (length > 0) memcpy(context->buffer, input, length);
}

void md5_final(md5_context* context, uint8_t digest[MD5_DIGEST_SIZE]) {
  // Section 3.1-3.2: a 0x80 byte, zeros to 56 mod 64, then the bit length.
  uint8_t tail[72];
  // Taken before the padding goes through md5_update, which would add the padding to length.
  uint64_t bits = context->length * 8;
  size_t used = static_cast<size_t>(context->length % 64);
  // pad counts the 0x80 byte and the zeros. With 3 bytes used it is 53, and 3 + 53 + 8 fills one
  // block; with 60 used the length no longer fits, so it is 60 and the total is 128. The largest
  // pad, 64 at 56 used, plus 8 gives the 72 bytes of tail.
  size_t pad = used < 56 ? 56 - used : 120 - used;
  memset(tail, 0, sizeof(tail));
  tail[0] = 0x80;
  store_le32(tail + pad, static_cast<uint32_t>(bits));
  store_le32(tail + pad + 4, static_cast<uint32_t>(bits >> 32));
  // This ends exactly on a block boundary, so the state is final and no partial block remains.
  md5_update(context, tail, pad + 8);

  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
  // The context held file contents; leave nothing of them behind.
  memset(context, 0, sizeof(*context));
}

void md5_buffer(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]) {
  md5_context context;
  md5_init(&context);
  md5_update(&context, data, length);
  md5_final(&context, digest);
}

void md5_to_hex(const uint8_t digest[MD5_DIGEST_SIZE], char out[MD5_HEX_SIZE]) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
    // High nibble first: 0x3a becomes "3a".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  out[2 * MD5_DIGEST_SIZE] = '\0';
}

namespace {
// Shared by all calls of md5_file, so two of them must not overlap; concurrent callers use
// md5_file_using with a chunk each.
uint8_t g_file_chunk[MD5_FILE_CHUNK];
}  // namespace

int md5_file(int fd, uint64_t length, uint8_t digest[MD5_DIGEST_SIZE]) {
  return md5_file_using(fd, length, digest, reinterpret_cast<char*>(g_file_chunk));
}

int md5_file_using(int fd, uint64_t length, uint8_t digest[MD5_DIGEST_SIZE], char* chunk) {
  md5_context context;
  md5_init(&context);
  uint64_t left = length;
  int rc = 0;
  while (left > 0) {
    // Capping the request at what is left keeps bytes beyond length out of the digest. The
    // comparison is made in 64 bits, so the cast can't cut a large length. A length of 0 skips the
    // loop and gives the digest of empty input.
    size_t want = left < MD5_FILE_CHUNK ? static_cast<size_t>(left) : MD5_FILE_CHUNK;
    errno = 0;
    ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno was cleared before the read, so a failure that sets none becomes EIO instead of a 0
      // that would look like success.
      rc = errno != 0 ? errno : EIO;
      break;
    }
    if (got == 0) {
      // Shorter now than when it was measured: a digest of part of the
      // file would pass for the file's own.
      rc = ENODATA;
      break;
    }
    md5_update(&context, chunk, static_cast<size_t>(got));
    // A short read is normal: the loop asks for the remainder next.
    left -= static_cast<uint64_t>(got);
  }
  uint8_t result[MD5_DIGEST_SIZE];
  md5_final(&context, result);  // clears the context on every path
  // On failure the caller's digest keeps its old contents.
  if (rc == 0) memcpy(digest, result, MD5_DIGEST_SIZE);
  memset(result, 0, sizeof(result));
  return rc;
}
