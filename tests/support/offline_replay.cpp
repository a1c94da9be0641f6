/*
 * Freezes one stopped i386 thread into a directory of plain files, and later unwinds it from that
 * directory with no process behind it. Capture takes the maps first, because they decide which
 * stack windows, library files and in-memory ELF images are copied. Loading turns the files back
 * into registers, a map list and a fake memory, and the walk hands these to the dumper's own
 * unwinder. A load must have succeeded before a walk, which uses the maps and the memory without
 * checking them. Capture and load return false on failure.
 */
#include "offline_replay.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/process_memory.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/frame_list.h"
#include "snapshot_files.h"
#include "test_files.h"

namespace {

// The position of a name is its index in regs.r, so the order must follow regs_x86. replay_load
// looks each line up by name, so the order of lines in regs.txt does not matter.
const char* const kRegNames[9] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};

// Size 0 writes an empty file, as happens for memory.txt when no mapping holds an image. The
// result of fclose counts too, since buffered bytes may fail to reach the disk only then.
bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

bool replay_capture(pid_t pid, const regs_x86& regs, const std::vector<uint32_t>& more_sps,
                    const std::string& dir, std::string* error) {
  mkdir(dir.c_str(), 0700);
  std::string maps;
  if (!read_file("/proc/" + std::to_string(pid) + "/maps", &maps)) {
    *error = "cannot read the maps";
    return false;
  }
  std::ostringstream regs_text;
  for (int r = 0; r < 9; r++) {
    char line[32];
    snprintf(line, sizeof(line), "%s 0x%08x\n", kRegNames[r], regs.r[r]);
    regs_text << line;
  }
  if (!write_file(dir + "/regs.txt", regs_text.str().data(), regs_text.str().size()) ||
      !write_file(dir + "/maps.txt", maps.data(), maps.size())) {
    *error = "cannot write " + dir;
    return false;
  }

  mem_reader* memory = process_memory_create(pid);
  const uint32_t esp = regs.r[X86_REG_ESP];
  std::ostringstream files, images;
  std::map<std::string, std::string> copied;
  std::vector<uint8_t> stack;
  // The lowest stack pointer in each mapping starts that mapping's window.
  std::vector<uint32_t> sps = {esp};
  sps.insert(sps.end(), more_sps.begin(), more_sps.end());
  std::vector<std::string> all = lines_of(maps);
  std::map<uint32_t, uint32_t> window_of;  // mapping start -> lowest sp
  for (const std::string& line : all) {
    snapshot_maps_line m;
    if (!snapshot_parse_maps_line(line, &m)) continue;
    // A live i386 process: every address fits 32 bits.
    const uint32_t start = static_cast<uint32_t>(m.start), end = static_cast<uint32_t>(m.end);
    // Of several stack pointers in one mapping the lowest wins, because its window runs upward
    // over the others, up to the size limit. With 0xffffd200 and 0xffffd100 in the same mapping,
    // the window starts at 0xffffd100.
    for (uint32_t sp : sps) {
      if (sp < start || sp >= end) continue;
      auto it = window_of.find(start);
      if (it == window_of.end() || sp < it->second) window_of[start] = sp;
    }
  }
  bool have_esp = false;
  for (const std::string& line : all) {
    snapshot_maps_line m;
    if (!snapshot_parse_maps_line(line, &m)) continue;
    const uint32_t start = static_cast<uint32_t>(m.start), end = static_cast<uint32_t>(m.end);
    auto it = window_of.find(start);
    if (it != window_of.end()) {
      uint32_t from = it->second;
      // The window reaches to the end of the mapping unless the limit cuts it: from 0xffffd100 in
      // a mapping that ends at 0xffffe000 it is 0xf00 bytes.
      uint32_t size = end - from;
      if (size > REPLAY_STACK_MAX) size = REPLAY_STACK_MAX;
      size_t at = stack.size();
      // Room is made for the 8-byte header and the whole window, then cut back to what was read. A
      // short read thus leaves no padding, and the length field gives the true count, which is
      // what lets a reader find the next window.
      stack.resize(at + 8 + size);
      uint32_t got = mem_reader_read(memory, from, stack.data() + at + 8, size);
      stack.resize(at + 8 + got);
      memcpy(stack.data() + at, &from, 4);
      memcpy(stack.data() + at + 4, &got, 4);
      // Some other window does not do: without bytes at esp itself the walk would have no stack to
      // start from, and the capture fails below.
      if (esp >= start && esp < end && got > 0) have_esp = true;
    }
    if (!m.name.empty() && m.name[0] == '/' && m.name.find(" (deleted)") == std::string::npos) {
      struct stat st;
      // Only regular files (not /dev/zero): the replay opens the copy as the
      // dumper opens the library.
      if (stat(m.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A library usually has several mappings under one path but is copied once. The copies are
      // named file0, file1 and so on, in the order the paths are first met.
      if (copied.count(m.name) == 0) {
        std::string bytes;
        if (!read_file(m.name, &bytes)) continue;  // unreadable: the replay has no image either
        std::string copy = "file" + std::to_string(copied.size());
        if (!write_file(dir + "/" + copy, bytes.data(), bytes.size())) {
          *error = "cannot copy " + m.name;
          return false;
        }
        copied[m.name] = copy;
        files << m.name << " " << copy << "\n";
      }
    } else if ((m.name.empty() || m.name[0] == '[') && m.perms[0] == 'r' &&
               m.name != "[stack]" && end - start <= REPLAY_STACK_MAX) {
      // A pseudo-mapping or anonymous code that holds an ELF image (the vdso).
      std::vector<uint8_t> bytes(end - start);
      uint32_t got = mem_reader_read(memory, start, bytes.data(), end - start);
      // Fewer than 4 bytes cannot hold the ELF magic, and the length test keeps memcmp off bytes
      // that were never read. The literal is split because "\x7fE" would take the E as another hex
      // digit.
      if (got < 4 || memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) continue;
      char copy[32];
      snprintf(copy, sizeof(copy), "mem_%08x", start);
      if (!write_file(dir + "/" + copy, bytes.data(), got)) {
        *error = "cannot copy memory";
        return false;
      }
      char entry[64];
      snprintf(entry, sizeof(entry), "0x%08x %s\n", start, copy);
      images << entry;
    }
  }
  mem_reader_release(memory);
  if (!have_esp) {
    *error = "esp is in no readable mapping";
    return false;
  }
  if (!write_file(dir + "/stack.data", stack.data(), stack.size()) ||
      !write_file(dir + "/files.txt", files.str().data(), files.str().size()) ||
      !write_file(dir + "/memory.txt", images.str().data(), images.str().size())) {
    *error = "cannot write " + dir;
    return false;
  }
  return true;
}

offline_thread::~offline_thread() {}

bool replay_load(const std::string& dir, offline_thread* out, std::string* error) {
  std::string regs_text, maps, files, images, stack;
  if (!read_file(dir + "/regs.txt", &regs_text) || !read_file(dir + "/maps.txt", &maps) ||
      !read_file(dir + "/files.txt", &files) || !read_file(dir + "/memory.txt", &images) ||
      !read_file(dir + "/stack.data", &stack)) {
    *error = "incomplete replay directory " + dir;
    return false;
  }
  // A register that regs.txt lacks, or whose line does not parse, stays 0.
  memset(&out->regs, 0, sizeof(out->regs));
  for (const std::string& line : lines_of(regs_text)) {
    char name[8];
    unsigned value;
    if (sscanf(line.c_str(), "%7s %x", name, &value) != 2) continue;
    for (int r = 0; r < 9; r++) {
      if (strcmp(name, kRegNames[r]) == 0) out->regs.r[r] = value;
    }
  }
  out->memory.reset(new fake_memory);
  if (!snapshot_load_windows(stack, 4, out->memory.get(), error)) return false;

  std::map<std::string, std::string> copy_of;
  for (const std::string& line : lines_of(files)) {
    // The split is at the last space, since a path may contain spaces and a copy's name has none:
    // "/opt/my lib.so file3" gives "/opt/my lib.so" and "file3".
    size_t space = line.rfind(' ');
    if (space != std::string::npos) copy_of[line.substr(0, space)] = dir + "/" + line.substr(space + 1);
  }
  snapshot_load_copies(dir, images, out->memory.get());

  out->maps = map_list_create();
  for (const std::string& line : lines_of(maps)) {
    snapshot_maps_line m;
    if (!snapshot_parse_maps_line(line, &m)) continue;
    // Whatever stands before the name is kept, so the range, permissions and offset remain those
    // of the process and only the path leads to the copy. A mapping whose file was not copied
    // keeps its line unchanged.
    std::string text = line;
    auto it = copy_of.find(m.name);
    if (it != copy_of.end()) {
      text = line.substr(0, m.name_at) + it->second;
      // The library's bytes where the mapping shows them, for reads of the
      // process that land in a library.
      snapshot_map_file_bytes(m, it->second, out->memory.get());
    }
    if (map_list_add_line(out->maps, text.c_str()) != 0) {
      *error = "no memory for the maps";
      return false;
    }
    // The copy stands for the mapped file: it carries the copy's device
    // and inode, as a mapping of it would.
    if (it != copy_of.end()) snapshot_mark_mapped_file(out->maps->last, it->second);
  }
  return true;
}

int replay_walk(offline_thread* thread, frame_list** frames) {
  // calloc leaves the remaining fields zero; only the state and the registers are set, so the
  // walker sees an attached thread although no process exists.
  target_thread* t = static_cast<target_thread*>(calloc(1, sizeof(target_thread)));
  t->state = THREAD_STATE_ATTACHED;
  t->regs = thread->regs;
  int rc = unwind_thread(t, thread->maps, thread->memory->reader());
  *frames = t->frames;
  return rc;
}
