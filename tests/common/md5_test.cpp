/*
 * Checks the MD5 code against published digests, against itself and against the md5sum command.
 * Text in memory goes through hex_of, which hashes in one call; the split test feeds the same
 * bytes piecemeal and wants the same digest. Files are hashed twice, through a mapping and through
 * md5_file, and both results must equal what md5sum prints. The last test covers the error codes
 * of md5_file.
 */
#include "common/md5.h"
#include "test_files.h"
#include "run_command.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string hex_of(const void* data, size_t length) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_buffer(data, length, digest);
  char hex[MD5_HEX_SIZE];
  md5_to_hex(digest, hex);
  return hex;
}

// RFC 1321, appendix A.5.
TEST(Md5, RfcTestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The digest is compared as a std::string, so the characters count and not the pointers.
  for (const Case& c : cases) EXPECT_EQ(c.digest, hex_of(c.text, strlen(c.text))) << c.text;
}

// Every split of the input into update calls gives the one-shot digest.
TEST(Md5, IncrementalSplitsAgree) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // Padding takes one byte and an 8-byte length, so 55 bytes still fit one 64-byte block (55 + 1 +
  // 8 = 64) while 56 need a second.
  for (size_t total : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 300u}) {
    std::string want = hex_of(data.data(), total);
    for (size_t chunk : {1u, 3u, 55u, 63u, 64u, 65u}) {
      md5_context context;
      md5_init(&context);
      // The last chunk is what remains: 65 bytes in chunks of 64 go in as 64 and 1. A total of 0
      // skips the loop.
      for (size_t at = 0; at < total; at += chunk)
        md5_update(&context, data.data() + at, total - at < chunk ? total - at : chunk);
      // An empty update with a null pointer must leave the digest as it is.
      md5_update(&context, nullptr, 0);
      uint8_t digest[MD5_DIGEST_SIZE];
      md5_final(&context, digest);
      char hex[MD5_HEX_SIZE];
      md5_to_hex(digest, hex);
      EXPECT_EQ(want, hex) << total << " in chunks of " << chunk;
    }
  }
}

// Keeps the 32 hex digits that md5sum prints before the file name. The path stands in single
// quotes, so it must not contain one.
std::string md5sum_of(const std::string& path) {
  return run_shell("md5sum '" + path + "'").substr(0, 32);
}

// The way the tombstone hashes a library: one read-only mapping of the file.
std::string mapped_md5_of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Errors come back as text, which can't equal a 32-digit digest, so the caller's comparison
  // fails and shows the reason.
  if (fd < 0) return "open failed";
  struct stat st;
  fstat(fd, &st);
  std::string hex;
  // mmap refuses a length of 0, so an empty file is hashed without a mapping.
  if (st.st_size == 0) {
    hex = hex_of(nullptr, 0);
  } else {
    void* map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      hex = "mmap failed";
    } else {
      hex = hex_of(map, st.st_size);
      munmap(map, st.st_size);
    }
  }
  close(fd);
  return hex;
}

// The way the tombstone hashes a library: read() through the fixed chunk.
std::string streamed_md5_of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed";
  struct stat st;
  fstat(fd, &st);
  uint8_t digest[MD5_DIGEST_SIZE];
  int rc = md5_file(fd, static_cast<uint64_t>(st.st_size), digest);
  close(fd);
  if (rc != 0) return "md5_file failed " + std::to_string(rc);
  char hex[MD5_HEX_SIZE];
  md5_to_hex(digest, hex);
  return hex;
}

TEST(Md5, FilesAgreeWithMd5sum) {
  std::string dir = make_temp_dir("zv_md5_");
  // A fixed seed gives the same file contents on every run.
  uint32_t seed = 0x12345678;
  // The sizes lie around the padding edge, the 64-byte block and the read chunk, plus one file of
  // just over 1 MiB.
  for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, MD5_FILE_CHUNK - 1u, MD5_FILE_CHUNK + 0u,
                      MD5_FILE_CHUNK + 1u, (1u << 20) + 3}) {
    std::string path = dir + "/f" + std::to_string(size);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
      seed = seed * 1103515245 + 12345;
      b = static_cast<uint8_t>(seed >> 16);
    }
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    if (size > 0) fwrite(bytes.data(), 1, size, f);
    // Closing flushes stdio's buffer; before that, md5sum could see a shorter file.
    fclose(f);
    EXPECT_EQ(md5sum_of(path), mapped_md5_of(path)) << size;
    EXPECT_EQ(md5sum_of(path), streamed_md5_of(path)) << size;
    unlink(path.c_str());
  }
  rmdir(dir.c_str());

  const char* libc = "/lib/i386-linux-gnu/libc.so.6";
  if (access(libc, R_OK) == 0) {
    EXPECT_EQ(md5sum_of(libc), mapped_md5_of(libc));
    EXPECT_EQ(md5sum_of(libc), streamed_md5_of(libc));
  }
}

// A file that ends before the length measured for it (it shrank while it
// was hashed) is an error, not the digest of a part; a read error passes
// its errno. Neither writes the digest.
TEST(Md5, ShortOrUnreadableFilesGiveErrors) {
  std::string dir = make_temp_dir("zv_md5_");
  std::string path = dir + "/f";
  std::vector<uint8_t> bytes(3 * MD5_FILE_CHUNK, 0x5a);
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);

  uint8_t digest[MD5_DIGEST_SIZE];
  // The fill value lets the check below tell an untouched digest from a written one.
  memset(digest, 0xee, sizeof(digest));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Cut in the middle of the second chunk, after the first was hashed.
  uint8_t first[MD5_FILE_CHUNK];
  ASSERT_EQ(read(fd, first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));
  // The file now ends 100 bytes into its second chunk, short of the two chunks asked for below.
  ASSERT_EQ(truncate(path.c_str(), MD5_FILE_CHUNK + 100), 0);
  EXPECT_EQ(md5_file(fd, 2 * MD5_FILE_CHUNK, digest), ENODATA);
  EXPECT_EQ(digest[0], 0xee);
  close(fd);

  fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // A directory opens for reading, but read() on it fails with EISDIR.
  EXPECT_EQ(md5_file(fd, 10, digest), EISDIR);
  close(fd);
  EXPECT_EQ(md5_file(-1, 10, digest), EBADF);
  // Nothing to read: the digest of the empty text.
  EXPECT_EQ(md5_file(-1, 0, digest), 0);
  char hex[MD5_HEX_SIZE];
  md5_to_hex(digest, hex);
  EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
