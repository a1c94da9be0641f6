/*
 * Turns the files of a saved thread into map fields and fake memory contents. A parsed maps line
 * decides which slice of its mapped file is set and where, while windows and copies carry their
 * own addresses. A window cut short is the one input reported with an error message.
 */
#include "snapshot_files.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "dumper/maps/map_list.h"
#include "test_files.h"

namespace {

uint64_t little_endian(const char* bytes, size_t n) {
  uint64_t v = 0;
  // Goes from the last byte to the first, so that bytes[0] ends up lowest: 34 12 gives 0x12, then
  // 0x1234. The cast keeps bytes of 0x80 and above from being sign-extended over the higher bits.
  for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  return v;
}

}  // namespace

bool snapshot_parse_maps_line(const std::string& line, snapshot_maps_line* out) {
  unsigned long long start, end, offset;
  int name_at = -1;
  if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, out->perms, &offset,
             &name_at) < 4) {
    return false;
  }
  out->start = start;
  out->end = end;
  out->offset = offset;
  // %n is not reached when the line ends before the inode's trailing
  // spaces: such a line names nothing.
  out->name_at = name_at >= 0 && static_cast<size_t>(name_at) < line.size()
                     ? static_cast<size_t>(name_at)
                     : std::string::npos;
  out->name = out->name_at != std::string::npos ? line.substr(out->name_at) : "";
  return true;
}

bool snapshot_load_windows(const std::string& data, size_t field_bytes, fake_memory* memory,
                           std::string* error) {
  const size_t head = 2 * field_bytes;
  for (size_t at = 0; at + head <= data.size();) {
    const uint64_t base = little_endian(data.data() + at, field_bytes);
    const uint64_t size = little_endian(data.data() + at + field_bytes, field_bytes);
    // Compares with the bytes left instead of adding size to at, which a huge length could
    // overflow. The loop condition keeps the subtraction from wrapping. With 8-byte fields and 40
    // bytes of data, the first window may hold at most 24.
    if (size > data.size() - at - head) {
      *error = "stack.data cut short";
      return false;
    }
    memory->set_bytes(static_cast<target_addr>(base), data.data() + at + head,
                      static_cast<uint32_t>(size));
    at += head + static_cast<size_t>(size);
  }
  return true;
}

void snapshot_load_copies(const std::string& dir, const std::string& text, fake_memory* memory) {
  for (const std::string& line : lines_of(text)) {
    unsigned long long start;
    char copy[64];
    std::string bytes;
    if (sscanf(line.c_str(), "%llx %63s", &start, copy) == 2 && read_file(dir + "/" + copy, &bytes)) {
      memory->set_bytes(static_cast<target_addr>(start), bytes.data(),
                        static_cast<uint32_t>(bytes.size()));
    }
  }
}

void snapshot_map_file_bytes(const snapshot_maps_line& m, const std::string& file,
                             fake_memory* memory) {
  std::string bytes;
  if (m.perms[0] != 'r' || !read_file(file, &bytes) || m.offset >= bytes.size()) return;
  uint64_t n = bytes.size() - m.offset;
  // A 0x3000-byte file mapped from offset 0x1000 has 0x2000 bytes left, and a 0x1000-byte mapping
  // takes only the first 0x1000 of them. When the file ends first, the rest of the mapping is not
  // set.
  if (n > m.end - m.start) n = m.end - m.start;
  memory->set_bytes(static_cast<target_addr>(m.start), bytes.data() + m.offset,
                    static_cast<uint32_t>(n));
}

bool snapshot_mark_mapped_file(map_entry* entry, const std::string& file) {
  struct stat st;
  if (entry == nullptr || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  entry->device = map_device(major(st.st_dev), minor(st.st_dev));
  entry->inode = st.st_ino;
  return true;
}
