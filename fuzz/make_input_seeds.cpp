// Writes small seed inputs for the fuzz targets over outside input, one
// directory per target under DIR: request/, maps/, whitelist/, abort/ and
// format/. The seeds are well-formed examples of each input, so that the
// fuzzer starts from the shapes the parsers expect.
//   zv_fuzz_input_seeds DIR
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dumper/dump_request.h"
#include "dumper/memory/target_address.h"
#include "dumper/records/abort_message.h"

namespace {

std::string g_dir;

bool put(const std::string& target, const std::string& name, const std::string& bytes) {
  std::string dir = g_dir + "/" + target;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

// A literal with its NUL bytes, without the terminator.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string u16(size_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }

std::string request(const std::vector<std::string>& strings) {
  dump_request_record record;
  memset(&record, 0, sizeof(record));
#if TARGET_ADDR_BITS == 64
  // The header a 64-bit dumper takes, so that the fuzzer starts past it.
  memcpy(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record.e_machine = DUMP_REQUEST_OWN_MACHINE;
  record.record_size = DUMP_REQUEST_RECORD_SIZE;
#endif
  record.crashed_tid = 1234;
  record.pid = 1234;
  record.api_level = 28;
  record.utc_offset_sec = 3600;
  record.crash_time_us = 1500000000123456LL;
  for (size_t i = 0; i < strings.size() && i < DUMP_REQUEST_STRING_COUNT; i++) {
    record.string_len[i] = static_cast<uint32_t>(strings[i].size());
  }
  std::string out(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const std::string& s : strings) out += s;
  return out;
}

// The record in the build's layout: a size_t size of the crashed process
// (16 + its own size + 1 + length), then the text.
std::string abort_record(uint32_t at, const std::string& message) {
  std::string memory(at, '\0');
  uint64_t magic1 = ABORT_MESSAGE_MAGIC1, magic2 = ABORT_MESSAGE_MAGIC2;
  target_addr size = static_cast<target_addr>(16 + TARGET_ADDR_SIZE + 1 + message.size());
  memory.append(reinterpret_cast<const char*>(&magic1), 8);
  memory.append(reinterpret_cast<const char*>(&magic2), 8);
  memory.append(reinterpret_cast<const char*>(&size), TARGET_ADDR_SIZE);
  memory += message;
  memory.push_back('\0');
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  bool ok = true;
  std::vector<std::string> strings = {"/data/tombstones/t", "Android 9", "4.4.0", "x86",
                                      "zorvat", "brand", "model", "fp/1:9/x", "com.zorvat.app",
                                      "1.0"};
  ok &= put("request", "plain", request(strings));
  strings[8] = "com.x\nForged: yes\x1b[2J";
  strings.push_back("UmVuZGVy|V29ya2VyLS4q");
  ok &= put("request", "whitelist", request(strings));

  const std::string maps =
      "08048000-08049000 r-xp 00000000 08:01 131 /system/bin/app\n"
      "08049000-0804a000 rw-p 00001000 08:01 131 /system/bin/app\n"
      "0804a000-0806b000 rw-p 00000000 00:00 0 [heap]\n"
      "f7d00000-f7e00000 r-xp 00000000 08:01 200 /system/lib/libc.so\n"
      "f7e00000-f7e01000 rw-p 00000000 00:00 0 \n"
      "ffd00000-ffd21000 rw-p 00000000 00:00 0 [stack]\n";
  ok &= put("maps", "maps", std::string(1, '\0') + maps);
  const std::string smaps =
      "08048000-08049000 r-xp 00000000 08:01 131 /system/lib/libfoo.so\n"
      "Size:                  4 kB\nRss:                   4 kB\nPss:                   2 kB\n"
      "Shared_Clean:          4 kB\nShared_Dirty:          0 kB\nPrivate_Clean:         0 kB\n"
      "Private_Dirty:         0 kB\nSwap:                  0 kB\nSwapPss:               0 kB\n"
      "0804a000-0806b000 rw-p 00000000 00:00 0 /dev/ashmem/dalvik-main space (deleted)\n"
      "Pss:                 100 kB\nPrivate_Dirty:       100 kB\n";
  ok &= put("maps", "smaps", std::string(1, '\1') + smaps);

  // "Render|Worker-.*" and one that does not decode, then three names.
  ok &= put("whitelist", "names", bytes("UmVuZGVy|V29ya2VyLS4q|!!\0Render\0Worker-2\0GC"));

  const std::string anon_maps = "00001000-00002000 rw-p 00000000 00:00 0 [anon:abort message]\n";
  ok &= put("abort", "anon", std::string(1, '\0') + u16(anon_maps.size()) + anon_maps + u16(0) +
                                abort_record(0x1000, "boom \x1b[31m\tred"));

  ok &= put("format", "dumper", bytes("\0\6\0\0\0\100\0\0\0\x04\0\0\0\x06/a\nb\x1b"));
  ok &= put("format", "any", bytes("\1\100\0\0\0%s|%5d|%-3x|%lld|%c|%%|%p"));
  ok &= put("format", "escape", bytes("\2\20\0\0\0a\x1b\n\\\t\x7f" "b"));
  return ok ? 0 : 1;
}
