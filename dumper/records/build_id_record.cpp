#include "dumper/records/build_id_record.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "common/output.h"
#include "common/worker_pool.h"
#include "common/signal_names.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/target_address.h"
#include "dumper/process/target_process.h"
#include "dumper/records/signal_record.h"
#include "dumper/unwind/frame_list.h"

namespace {

bool named(const char* name) { return name != nullptr && name[0] != '\0'; }

// True when a frame before `frame` already named this path.
bool listed_before(const unwind_frame* first, const unwind_frame* frame, const char* name) {
  for (const unwind_frame* f = first; f != frame; f = f->next) {
    if (f->has_map && named(f->map_name) && strcmp(f->map_name, name) == 0) return true;
  }
  return false;
}

}  // namespace

// What one line is gathered from, and the job that gathers it.
struct build_id_line_job {
  const char* path;
  mapped_file file;
  const uint8_t* build_id;
  uint32_t build_id_size;
  int32_t want_md5;
  file_identity* out;
  worker_job job;
};

namespace {

// On a worker, or here without one: the file is opened, examined and
// digested through the running thread's own chunk.
void gather_line(void* arg, char* scratch) {
  static_assert(WORKER_SCRATCH_SIZE >= MD5_FILE_CHUNK, "a worker's scratch holds a digest chunk");
  build_id_line_job* line = static_cast<build_id_line_job*>(arg);
  gather_file_identity_using(line->path, &line->file, line->build_id, line->build_id_size,
                             line->want_md5, scratch, line->out);
}

}  // namespace

int start_build_ids(const target_process* process, const frame_list* frames,
                    int32_t build_id_md5, build_id_data* out) {
  *out = build_id_data{};
  const uint32_t most = 1 + (frames != nullptr ? frames->count : 0);
  build_id_line_job* sources =
      static_cast<build_id_line_job*>(calloc(most, sizeof(build_id_line_job)));
  if (sources == nullptr) return ZV_ERR_NO_MEMORY;
  uint32_t count = 0;

  // The fault mapping comes first whatever it is (a "[stack" mapping too):
  // it tells what the bad address pointed into.
  const char* fault_name = nullptr;
  siginfo_t info;
  signal_record_siginfo(process, &info);
  target_addr address = static_cast<target_addr>(reinterpret_cast<uintptr_t>(info.si_addr));
  if (signal_has_fault_address(&info) && address != 0) {
    map_entry* map = map_list_find(process->maps, address);
    if (map != nullptr && named(map->name)) {
      build_id_line_job* s = &sources[count++];
      s->path = map->name;
      s->file = mapped_file{map->device, map->inode};
      // Read from the process's memory: here, on the thread that holds it.
      map_elf* elf = map_entry_open_image(map, process->memory);
      if (elf != nullptr) s->build_id_size = map_elf_build_id(elf, &s->build_id);
      fault_name = map->name;
    }
  }

  for (const unwind_frame* f = frames != nullptr ? frames->first : nullptr;
       f != nullptr && count < most; f = f->next) {
    if (!f->has_map || f->map_name == nullptr || f->map_name[0] != '/') continue;
    if (fault_name != nullptr && strcmp(f->map_name, fault_name) == 0) continue;
    if (listed_before(frames->first, f, f->map_name)) continue;
    build_id_line_job* s = &sources[count++];
    s->path = f->map_name;
    s->file = mapped_file{f->map_device, f->map_inode};
    s->build_id = f->build_id;
    s->build_id_size = f->build_id_size;
  }

  // The lines own their paths: one block for all of them.
  size_t total = 0;
  for (uint32_t i = 0; i < count; i++) total += strlen(sources[i].path) + 1;
  out->lines = static_cast<file_identity*>(calloc(count != 0 ? count : 1, sizeof(file_identity)));
  out->paths = static_cast<char*>(malloc(total != 0 ? total : 1));
  if (out->lines == nullptr || out->paths == nullptr) {
    free(sources);
    release_build_id_data(out);
    return ZV_ERR_NO_MEMORY;
  }
  out->jobs = sources;
  char* path = out->paths;
  for (uint32_t i = 0; i < count; i++) {
    build_id_line_job& s = sources[i];
    size_t size = strlen(s.path) + 1;
    memcpy(path, s.path, size);
    s.path = path;
    s.want_md5 = build_id_md5;
    s.out = &out->lines[i];
    s.job.run = gather_line;
    s.job.arg = &s;
    path += size;
  }
  out->count = count;
  // Every file is handed out before any is waited for: the digests of
  // large libraries run side by side, and beside the main thread's walk.
  for (uint32_t i = 0; i < count; i++) worker_job_submit(&sources[i].job);
  return 0;
}

void finish_build_ids(build_id_data* data) {
  for (uint32_t i = 0; i < data->count; i++) worker_job_wait(&data->jobs[i].job);
}

bool build_ids_ready(const build_id_data* data) {
  for (uint32_t i = 0; i < data->count; i++) {
    if (!worker_job_done(&data->jobs[i].job)) return false;
  }
  return true;
}

int gather_build_ids(const target_process* process, const frame_list* frames,
                     int32_t build_id_md5, build_id_data* out) {
  int rc = start_build_ids(process, frames, build_id_md5, out);
  if (rc == 0) finish_build_ids(out);
  return rc;
}

void release_build_id_data(build_id_data* data) {
  // A job still running writes into the lines.
  if (data->jobs != nullptr) finish_build_ids(data);
  free(data->jobs);
  free(data->lines);
  free(data->paths);
  *data = build_id_data{};
}

int write_build_ids(int fd, const build_id_data* data) {
  int rc = write_string(fd, "build id:\n");
  for (uint32_t i = 0; i < data->count && rc == 0; i++) {
    rc = write_file_identity_line(fd, &data->lines[i]);
  }
  return rc != 0 ? rc : write_string(fd, "\n");
}
