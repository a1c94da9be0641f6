// A library file read as an ELF image: a window of the file (reader offset
// 0 at the file offset where the image begins) whose bytes are mapped
// piece by piece as reads reach them, through one pool of mappings that
// every image file shares. The pool has a fixed budget of bytes and pieces
// and gives up the least recently read piece to make room, so the
// dumper's address space stays bounded however large the libraries on the
// stacks are: a library of 100 MB costs the pieces that its headers,
// symbols and call-frame tables lie in, not 100 MB. What is read often (the
// headers, .eh_frame_hdr, the symbol and string tables) stays mapped as
// long as it is read.
//
// No descriptor is held for long: once its owner closes it
// (image_file_reader_close, when the image is open), a piece that must be
// mapped opens the file again by its path for that one mmap, so that a run
// under a descriptor limit of a few, or over hundreds of libraries, holds
// none of them open. The file opened again must be the same one (device,
// inode and size); if it is not, or cannot be opened, the pieces not
// mapped read nothing, as the pieces of a file that shrank do.
//
// Single thread: the images are read by the thread that walks the stacks.
// Copies go through the file fault guard (file_fault_guard.h).
#ifndef ZV_DUMPER_ELF_IMAGE_FILE_READER_H
#define ZV_DUMPER_ELF_IMAGE_FILE_READER_H

#include <stdint.h>

#include "dumper/memory/mem_reader.h"

// Bytes of one piece: piece k maps file bytes [k * size, (k + 1) * size),
// cut at the end of the file. A multiple of every page size in use. 1 MiB
// holds a small library whole, so that most images cost one mapping.
#define IMAGE_FILE_PIECE_SIZE (1u << 20)
// Bytes mapped at once over all pieces. With the dumper's own few MiB
// and a mini debug info being decoded, the whole run stays well under
// 128 MiB of address space. An app's stacks touch a piece or two of each
// of some hundred and fifty libraries (the headers and tables at the start,
// the section headers at the end): a budget that holds them all keeps
// them mapped, where a smaller one gives pieces up and maps them again,
// and every unmap interrupts the cores that run the dumper's workers to
// flush their TLBs.
#define IMAGE_FILE_MAPPED_MAX (64u << 20)
// Pieces mapped at once: the small libraries of a large app, two each.
#define IMAGE_FILE_PIECES_MAX 512u

extern const mem_reader_ops image_file_reader_ops;

// Opens path read-only (close-on-exec, without blocking) and examines it;
// only a regular file gets a reader, with an empty window. Returns 0 with
// *out set; the errno of the failed open or fstat (ZV_ERR_SYSCALL when it
// left errno 0); ZV_ERR_INVALID for anything but a regular file;
// ZV_ERR_NO_MEMORY. *out is null on failure and no descriptor stays open.
int image_file_reader_open(const char* path, mem_reader** out);

// What fstat said of the file; false for another reader. size is cut to
// 0xFFFFFFFF (sizes here are 32-bit).
bool image_file_reader_identity(const mem_reader* reader, uint64_t* device, uint64_t* inode,
                                uint32_t* size);

// Makes the window start at file `offset` and span `length` bytes, cut at
// the end of the file (0xFFFFFFFF: up to the end). Maps nothing: that
// waits for the reads. Returns 0; ZV_ERR_INVALID for another reader;
// ZV_ERR_RANGE when offset >= the file's size (the window is then empty).
int image_file_reader_set_window(mem_reader* reader, uint32_t length, uint32_t offset);

// Readable bytes of the window (0 with none, or for another reader).
uint32_t image_file_reader_window_size(const mem_reader* reader);

// Closes the descriptor that the open left; pieces mapped later open the
// file again for their mmap. Nothing for another reader.
void image_file_reader_close(mem_reader* reader);

// The pool as it stands: for the benchmark and tests.
struct image_file_pool_counts {
  uint32_t mapped_bytes;       // now
  uint32_t mapped_bytes_peak;  // the most at once so far
  uint32_t pieces;             // mapped now
  uint32_t open_files;         // descriptors held now (open, not yet closed)
  uint64_t maps;               // pieces mapped so far
  uint64_t unmaps;             // pieces given up to make room
  uint64_t reopens;            // files opened again by path
};
image_file_pool_counts image_file_pool_get_counts();

#endif
