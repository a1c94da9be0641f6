// Hand-built maps, ELF stand-ins and frame lists for the record writers.
#ifndef ZV_TESTS_CRASH_RECORDS_RECORD_FIXTURES_H
#define ZV_TESTS_CRASH_RECORDS_RECORD_FIXTURES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/target_address.h"
#include "dumper/process/target_process.h"
#include "dumper/records/abort_message.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/build_id_record.h"
#include "dumper/records/memory_near_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_snapshot.h"
#include "dumper/unwind/frame_list.h"

// These suites hold the i386 report's text and the i386 layouts of the C
// library's records; in the 64-bit builds records_width_test holds theirs.
#define SKIP_UNLESS_I386_TEXT()                                                        \
  do {                                                                               \
    if (TARGET_ADDR_BITS != 32) {                                                    \
      GTEST_SKIP() << "i386 text and layouts: records_width_test has this build's"; \
    }                                                                                \
  } while (0)

// The dumper keeps what it builds until exit; the fixtures do the same, and
// stay reachable here so that the leak checker of the sanitizer build sees
// them as kept rather than lost.
inline void* fixture_keep(void* p) {
  // Never destroyed: the leak check runs after static destructors.
  static std::vector<void*>* kept = new std::vector<void*>;
  kept->push_back(p);
  return p;
}

// A map_list from maps-file lines. Every entry is marked as already tried,
// without an ELF, so that nothing is opened unless a test attaches one.
inline map_list* maps_from_lines(std::initializer_list<std::string> lines) {
  map_list* list = map_list_create();
  fixture_keep(list);
  for (const std::string& line : lines) map_list_add_line(list, line.c_str());
  for (map_entry* e = list->first; e != nullptr; e = e->next) e->elf_tried = 1;
  return list;
}

// The abort-message record the C library keeps from API level 29 on, in
// the build's layout: two magics, a size_t size (header + 1 + length: 21 +
// length in i386, 25 + length in 64-bit) and the text with its NUL.
const uint32_t kAbortRecordHeader = 16 + TARGET_ADDR_SIZE;
inline std::vector<uint8_t> abort_record(const std::string& message, target_addr size,
                                         uint64_t magic1 = ABORT_MESSAGE_MAGIC1,
                                         uint64_t magic2 = ABORT_MESSAGE_MAGIC2) {
  std::vector<uint8_t> bytes(kAbortRecordHeader + message.size() + 1, 0);
  memcpy(&bytes[0], &magic1, 8);
  memcpy(&bytes[8], &magic2, 8);
  memcpy(&bytes[16], &size, TARGET_ADDR_SIZE);
  memcpy(&bytes[kAbortRecordHeader], message.c_str(), message.size() + 1);
  return bytes;
}
// The size field that record's header counts for `length` bytes of text.
inline target_addr abort_record_size(size_t length) { return kAbortRecordHeader + 1 + length; }

inline map_entry* map_at(map_list* list, target_addr address) { return map_list_find(list, address); }

// Gives an entry an ELF whose image knows only its soname ("" for none).
inline void attach_soname_elf(map_entry* entry, const char* soname, uint32_t image_start_offset) {
  elf_image* image = static_cast<elf_image*>(calloc(1, sizeof(elf_image)));
  // The soname lookup answers from its cache once the image has a dynamic
  // section at all.
  image->dynamic_offset = 1;
  image->dynamic_size = 8;
  image->soname = strdup(soname);
  map_elf* elf = static_cast<map_elf*>(calloc(1, sizeof(map_elf)));
  elf->image = image;
  elf->mini_debug_info_tried = 1;
  entry->elf = elf;
  entry->elf_tried = 1;
  entry->image_start_offset = image_start_offset;
  entry->offset_in_image = entry->offset - image_start_offset;
}

struct frame_shape {
  map_entry* map;
  target_addr rel_pc;
  target_addr sp;
  const char* function;  // null for none
  target_addr offset;
};

// What each hand-built frame list is gathered against: the crashed
// process's memory (may be null) and its maps. A walk's list carries
// neither; the dumper hands both to the gathering.
inline std::map<const frame_list*, std::pair<mem_reader*, map_list*>>& fixture_sources() {
  static auto* sources = new std::map<const frame_list*, std::pair<mem_reader*, map_list*>>;
  return *sources;
}

inline frame_list* frames_of(mem_reader* memory, map_list* maps,
                             std::initializer_list<frame_shape> shapes) {
  frame_list* list = static_cast<frame_list*>(fixture_keep(calloc(1, sizeof(frame_list))));
  fixture_sources()[list] = {memory, maps};
  uint32_t index = 0;
  for (const frame_shape& s : shapes) {
    // As the walker makes them: the mapping's facts copied in.
    unwind_frame* f = frame_create(s.map, s.map != nullptr ? s.map->elf : nullptr);
    f->index = index++;
    f->pc = s.rel_pc;
    f->rel_pc = s.rel_pc;
    f->sp = s.sp;
    f->function_name = s.function != nullptr ? strdup(s.function) : nullptr;
    f->function_offset = s.offset;
    frame_list_append(list, f);
  }
  return list;
}

// The backtrace and stack of a thread as the dumper writes them: nothing
// for a thread not attached or not walked, else gathered, then written.
inline int write_thread_backtrace(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  frame_data* frames = nullptr;
  uint32_t count = 0;
  if (gather_frames(thread->frames, &frames, &count) != 0) return -1;
  int rc = write_backtrace(fd, frames, count);
  release_frame_data(frames, count);
  return rc;
}

// The abort message as the dumper writes it: gathered, then written.
inline int write_gathered_abort_message(int fd, const target_process* process,
                                        int32_t api_level) {
  abort_message message;
  gather_abort_message(process, api_level, &message);
  return write_abort_message(fd, &message);
}

// The build-id section as the dumper writes it: gathered, then written.
inline int write_thread_build_ids(int fd, const target_process* process,
                                  const target_thread* thread, int32_t build_id_md5) {
  build_id_data data;
  if (gather_build_ids(process, thread->frames, build_id_md5, &data) != 0) return -1;
  int rc = write_build_ids(fd, &data);
  release_build_id_data(&data);
  return rc;
}

inline int write_thread_stack(int fd, const target_thread* thread, map_list* maps,
                              mem_reader* memory) {
  if (thread->state != THREAD_STATE_ATTACHED || thread->frames == nullptr) return 0;
  stack_data stack;
  int rc = gather_stack(thread->frames, maps, memory, &stack);
  if (rc == 0) rc = write_stack(fd, &stack);
  release_stack_data(&stack);
  return rc;
}
inline int write_thread_stack(int fd, const target_thread* thread) {
  if (thread->frames == nullptr) return 0;
  const auto& source = fixture_sources()[thread->frames];
  return write_thread_stack(fd, thread, source.second, source.first);
}

inline int write_thread_memory_near(int fd, const target_thread* thread,
                                    const mem_reader* memory) {
  memory_near_data near;
  gather_memory_near(arch_desc_own(), &thread->regs, memory, &near);
  return write_memory_near(fd, &near);
}

#endif
