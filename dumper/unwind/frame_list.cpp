#include "dumper/unwind/frame_list.h"

#include <stddef.h>

void frame_list_append(frame_list* list, unwind_frame* frame) {
  frame->next = nullptr;
  frame->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = frame;
  } else {
    list->first = frame;
  }
  list->last = frame;
  list->count++;
}
