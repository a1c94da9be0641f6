// Intrusive tail queue: the head knows the first element and the link field
// at which the next element is appended (the last element's `next`, or the
// head's own `first` when the queue is empty). Elements carry `next` and
// `prev_link` fields. Appending is O(1) and allocates nothing.
#ifndef ZV_COMMON_TAILQ_H
#define ZV_COMMON_TAILQ_H

#include <stddef.h>

template <typename T>
struct tailq_head {
  T* first;
  T** last_link;
};

template <typename T>
inline void tailq_init(tailq_head<T>* head) {
  head->first = nullptr;
  head->last_link = &head->first;
}

template <typename T>
inline void tailq_append(tailq_head<T>* head, T* elem) {
  elem->next = nullptr;
  elem->prev_link = head->last_link;
  *head->last_link = elem;
  head->last_link = &elem->next;
}

// Unlinks `elem` from the queue it is in.
template <typename T>
inline void tailq_remove(tailq_head<T>* head, T* elem) {
  if (elem->next != nullptr) {
    elem->next->prev_link = elem->prev_link;
  } else {
    head->last_link = elem->prev_link;
  }
  *elem->prev_link = elem->next;
}

#endif
