// The frame walker: from a thread's registers to its backtrace, through
// signal trampolines, call-frame information and, where there is none, the
// architecture's guess (x86: the word at the top of the stack; arm64: the
// link register of the first frame), all by the architecture descriptor.
// A walk never comes back to a frame, and never leaves code except where a
// signal came in. On arm64 every return address it recovers loses its
// authentication code, and addresses lose their top-byte tag before they
// are looked up or read.
#include <stdlib.h>
#include <string.h>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/caching_reader.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/process/pac_mask.h"
#include "dumper/process/target_process.h"
#include "dumper/unwind/address_tag.h"
#include "dumper/unwind/frame_list.h"
#include "dumper/unwind/image_step.h"

namespace {

// Bytes read at a pc to tell a signal-return trampoline: the longest the
// architecture knows, all of them readable (as many as the longest needs,
// or none matches).
uint32_t trampoline_bytes(const arch_desc* arch) {
  uint32_t most = 0;
  for (uint32_t i = 0; i < arch->sigframe_count; ++i) {
    if (arch->sigframes[i].code_size > most) most = arch->sigframes[i].code_size;
  }
  return most;
}

// Restores the interrupted registers when the code at the pc, read from
// `code_reader` at `code_at`, is a signal-return trampoline; false when it
// is not or the context cannot be read.
bool step_signal_frame(const mem_reader* code_reader, target_addr code_at,
                       const mem_reader* memory, const arch_desc* arch, target_regs* regs) {
  const uint32_t code_size = trampoline_bytes(arch);
  uint8_t code[ARCH_SIGFRAME_CODE_MAX];
  if (code_size == 0 || mem_reader_read(code_reader, code_at, code, code_size) != code_size) {
    return false;
  }
  const arch_sigframe* frame = arch_match_sigframe(arch, code, code_size);
  if (frame == nullptr) return false;
  const target_addr sp = regs->r[arch->sp_reg];
  target_addr context = sp + frame->context_offset;
  if (frame->kind == ARCH_CONTEXT_BY_POINTER) {
    // The frame holds a pointer to the ucontext; the context lies in it.
    target_addr uc;
    if (mem_reader_read_exact(memory, sp + frame->pointer_offset, &uc, TARGET_ADDR_SIZE) != 0) {
      return false;
    }
    context = uc + frame->context_offset;
  }
  // The context is read whole, so that one cut short is not trusted.
  target_addr words[ARCH_MAX_CONTEXT_WORDS];
  if (mem_reader_read_exact(memory, context, words, frame->context.words * TARGET_ADDR_SIZE) != 0) {
    return false;
  }
  arch_regs_from_words(&frame->context, words, regs);
  return true;
}

// The pc and sp pairs a walk has been at. A real stack never holds the same
// frame twice, so a step back to one of them would go round for ever (a
// signal frame written over an older one, a return address that points
// back up the stack) and ends the walk. Open addressing over exact keys:
// one multiply and, at a load of at most a half, one or two probes per
// frame, where a scan of the frames so far would be up to 255 compares per
// step, 32K per thread. Only the 64-byte occupancy map is cleared per walk.
constexpr uint32_t kVisitedSlots = 2 * FRAME_LIST_MAX_FRAMES;
static_assert((kVisitedSlots & (kVisitedSlots - 1)) == 0, "slots are a power of two");
constexpr uint32_t kVisitedHashShift = 64 - 9;  // log2(kVisitedSlots) bits of the product
static_assert(kVisitedSlots >> (64 - kVisitedHashShift) == 1, "shift matches the slots");

struct visited_frames {
  target_addr pc[kVisitedSlots];
  target_addr sp[kVisitedSlots];
  uint32_t used[kVisitedSlots / 32];
};

// False when (pc, sp) was already there; otherwise records it.
bool visit(visited_frames* visited, target_addr pc, target_addr sp) {
  // The pair in one word for the hash only (exact for 32-bit addresses);
  // the slots compare both whole.
  const uint64_t key = (static_cast<uint64_t>(pc) << 32) ^ static_cast<uint64_t>(sp);
  uint32_t slot = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> kVisitedHashShift);
  for (;;) {
    const uint32_t bit = 1u << (slot & 31);
    uint32_t* word = &visited->used[slot >> 5];
    if ((*word & bit) == 0) {
      *word |= bit;
      visited->pc[slot] = pc;
      visited->sp[slot] = sp;
      return true;
    }
    if (visited->pc[slot] == pc && visited->sp[slot] == sp) return false;
    slot = (slot + 1) & (kVisitedSlots - 1);
  }
}

void drop_last_frame(frame_list* list) {
  unwind_frame* frame = list->last;
  list->last = frame->prev;
  if (list->last != nullptr) {
    list->last->next = nullptr;
  } else {
    list->first = nullptr;
  }
  list->count--;
  frame_release(frame);
}

// How a step from one frame to its caller went.
enum step_result {
  STEP_NONE,     // nothing could step: the architecture's guess may
  STEP_DEVICE,   // the pc or the stack lies in a device: nothing is read there
  STEP_CALLED,   // regs are the caller's, after a call
  STEP_SIGNAL,   // regs are those a signal interrupted
  STEP_FINISHED, // call-frame information says the frame has no caller
};

// One step from the frame at pc (in `map`, with its image `elf`, either may
// be null) to its caller: through a signal trampoline, else the image's
// call-frame information, else its mini debug info's. `lookup_pc` is the
// pc whose call-frame row applies (a return address lowered to the call).
// regs change only when the step succeeds.
step_result step_frame(const map_list* maps, const map_entry* map, map_elf* elf,
                       target_addr rel_pc, target_addr lookup_pc, const mem_reader* memory,
                       const arch_desc* arch, target_regs* regs) {
  if (map == nullptr) return STEP_NONE;  // only the stack can say where we came from
  if (map->flags & MAP_FLAG_DEVICE) return STEP_DEVICE;
  const map_entry* stack_map = map_list_find(maps, untag_address(arch, regs->r[arch->sp_reg]));
  if (stack_map != nullptr && (stack_map->flags & MAP_FLAG_DEVICE)) return STEP_DEVICE;
  // The trampoline is entered, not called: its own pc says what it is.
  // Without an image it may still be one, in anonymous code (an emulator
  // puts the kernel's words on a page of its own): read at the pc.
  if (elf == nullptr) {
    if ((map->flags & MAP_FLAG_EXEC) != 0 &&
        step_signal_frame(memory, untag_address(arch, regs->r[arch->pc_reg]), memory, arch,
                          regs)) {
      return STEP_SIGNAL;
    }
    return STEP_NONE;
  }
  if (rel_pc >= elf->load_bias &&
      step_signal_frame(elf->reader, rel_pc - elf->load_bias, memory, arch, regs)) {
    return STEP_SIGNAL;
  }
  bool finished = false;
  if (elf_image_step(elf->image, memory, lookup_pc, regs, &finished, arch) != 0) {
    elf_image* mini = map_elf_mini_debug_info(elf);
    if (mini == nullptr || elf_image_step(mini, memory, lookup_pc, regs, &finished, arch) != 0) {
      return STEP_NONE;
    }
  }
  return finished ? STEP_FINISHED : STEP_CALLED;
}

// `process` opens the images of mappings (and must outlive them); `memory`
// is what the walk reads the process through: the same, or a page cache
// over it for the length of the walk, without top-byte tags. `pac_mask`
// is cleared from every return address recovered.
void walk_frames(frame_list* list, const target_regs& start_regs, map_list* maps,
                 const mem_reader* process, const mem_reader* memory, const arch_desc* arch,
                 target_addr pac_mask) {
  target_regs regs = start_regs;
  visited_frames visited;
  memset(visited.used, 0, sizeof(visited.used));
  bool not_first = false;
  bool fell_back = false;
  // Set by a signal trampoline: the next frame is the one the signal
  // interrupted, whose pc is the faulting (or next) instruction itself, not
  // a return address. Lowering it would take the call-frame row of the
  // instruction before, which on a push or right after `sub $N,%esp` finds
  // the return address in the wrong slot.
  bool interrupted = false;

  while (list->count < FRAME_LIST_MAX_FRAMES) {
    const target_addr pc = regs.r[arch->pc_reg];
    const target_addr sp = regs.r[arch->sp_reg];
    // Back at a frame of this walk, or a step that made no progress: what
    // would follow has been printed already.
    if (!visit(&visited, pc, sp)) break;

    const target_addr code_pc = untag_address(arch, pc);
    map_entry* map = map_list_find(maps, code_pc);
    // Every caller lies in code: a return address outside every executable
    // mapping is a stale word or a misread slot, and what follows it is
    // invented. Frame 0 and a pc restored from a signal frame show where
    // the thread was, wherever that is.
    if (not_first && !interrupted && (map == nullptr || (map->flags & MAP_FLAG_EXEC) == 0)) break;
    map_elf* elf = map != nullptr ? map_entry_open_image(map, process) : nullptr;
    const target_addr rel_pc = map != nullptr ? map_entry_rel_pc(map, code_pc) : pc;
    // A return address points after the call; the call itself, and its
    // row of call-frame information, lie before it (a byte on x86, whose
    // calls have no fixed length; an instruction on arm64).
    const uint32_t ra_adjust = arch->return_address_adjust;
    uint32_t adjust =
        map != nullptr && not_first && !interrupted && rel_pc >= ra_adjust ? ra_adjust : 0;
    interrupted = false;

    const step_result step = step_frame(maps, map, elf, rel_pc, rel_pc - adjust, memory, arch, &regs);
    // A signal trampoline is entered, not called: its pc is exact, and so
    // is its name (the byte before it belongs to whatever precedes it,
    // often padding outside every symbol).
    if (step == STEP_SIGNAL) adjust = 0;

    unwind_frame* frame = frame_create(map, elf);
    if (frame == nullptr) break;
    frame->index = list->count;
    frame->pc = pc - adjust;
    frame->rel_pc = rel_pc - adjust;
    frame->sp = sp;
    if (elf != nullptr) {
      map_elf_function_name(elf, frame->rel_pc, &frame->function_name, &frame->function_offset);
    }
    frame_list_append(list, frame);

    if (step == STEP_FINISHED) break;
    // A return address may be signed; the pc a signal interrupted is not.
    if (step == STEP_CALLED) regs.r[arch->pc_reg] = pac_strip(regs.r[arch->pc_reg], pac_mask);
    if (step == STEP_CALLED || step == STEP_SIGNAL) {
      interrupted = step == STEP_SIGNAL;
      fell_back = false;
      not_first = true;
      continue;
    }

    // No call-frame information. A failed step leaves the frame's registers
    // as they were (elf_image_step restores them), so the guess below starts
    // from the frame's own.
    if (fell_back) {
      // Two guesses in a row are noise, unless the walk started outside
      // every mapping and this is all there is.
      if (list->count > 2 || map_list_find(maps, list->first->pc) != nullptr) {
        drop_last_frame(list);
      }
      break;
    }
    if (step == STEP_DEVICE) break;
    if (arch->no_cfi_rule == ARCH_NO_CFI_LINK_REGISTER) {
      // Only a leaf that has not saved the link register still holds its
      // return address there; further up, it holds some callee's.
      if (not_first) break;
      regs.r[arch->pc_reg] = pac_strip(regs.r[arch->ra_reg], pac_mask);
    } else {
      // The call pushed the return address last.
      target_addr word;
      if (mem_reader_read_exact(memory, sp, &word, TARGET_ADDR_SIZE) != 0) break;
      regs.r[arch->pc_reg] = word;
    }
    fell_back = true;
    not_first = true;
  }
}

// Reads through to the process with the top-byte tag of every address
// removed, so that every read of the walk (saved registers, expression
// dereferences, signal contexts) sees the address the CPU would.
struct untagged_reader {
  mem_reader reader;
  const mem_reader* under;
};

uint32_t untagged_read(void* state, target_addr offset, void* dst, uint32_t len) {
  const untagged_reader* view = static_cast<const untagged_reader*>(state);
  return mem_reader_read(view->under, offset & ADDRESS_TAG_KEEP, dst, len);
}

void untagged_destroy(mem_reader* reader) { reader->state = nullptr; }

const mem_reader_ops kUntaggedOps = {untagged_destroy, untagged_read};

}  // namespace

int unwind_thread(target_thread* thread, map_list* maps, mem_reader* memory) {
  return unwind_thread(thread, maps, memory, arch_desc_own(), pac_mask_of_dump());
}

int unwind_thread(target_thread* thread, map_list* maps, mem_reader* memory,
                  const arch_desc* arch, target_addr pac_mask) {
  if (thread->state != THREAD_STATE_ATTACHED) return ZV_ERR_NOT_UNWINDABLE;
  frame_list* list = static_cast<frame_list*>(calloc(1, sizeof(frame_list)));
  thread->frames = list;
  if (list == nullptr) return ZV_ERR_NO_MEMORY;
  // The thread is stopped: a walk reads the same few stack and code pages
  // over and over, so it reads each once. Without memory for the pages the
  // walk reads the process directly, with the same result.
  mem_reader* cache = caching_reader_create(memory, false);
  const mem_reader* reads = cache != nullptr ? cache : memory;
  untagged_reader untagged = {{nullptr, &kUntaggedOps}, reads};
  untagged.reader.state = &untagged;
  if (address_tags_used(arch)) reads = &untagged.reader;
  walk_frames(list, thread->regs, maps, memory, reads, arch,
              arch->pointer_auth ? pac_mask : 0);
  if (cache != nullptr) {
    mem_reader_release(cache);
  }
  return 0;
}
