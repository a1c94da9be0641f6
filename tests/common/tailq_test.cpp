/*
 * Drives one list through appends and removals at the middle, end and front until it is empty,
 * then uses it again. The walk helper copies the values out by following next from head.first, so
 * a wrong order or a lost tail shows up as a different vector.
 */
#include "common/tailq.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct node {
  int value;
  node* next;
  node** prev_link;
};

std::vector<int> walk(const tailq_head<node>& head) {
  std::vector<int> values;
  for (node* n = head.first; n != nullptr; n = n->next) values.push_back(n->value);
  return values;
}

TEST(Tailq, AppendAndRemoveKeepOrderAndTail) {
  node n[5] = {{1, nullptr, nullptr}, {2, nullptr, nullptr}, {3, nullptr, nullptr},
               {4, nullptr, nullptr}, {5, nullptr, nullptr}};
  tailq_head<node> head;
  tailq_init(&head);
  EXPECT_TRUE(walk(head).empty());
  for (int i = 0; i < 3; ++i) tailq_append(&head, &n[i]);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), walk(head));

  tailq_remove(&head, &n[1]);  // middle
  EXPECT_EQ((std::vector<int>{1, 3}), walk(head));
  tailq_remove(&head, &n[2]);  // last: the tail link must move back
  tailq_append(&head, &n[3]);
  EXPECT_EQ((std::vector<int>{1, 4}), walk(head));
  tailq_remove(&head, &n[0]);  // first
  tailq_append(&head, &n[4]);
  EXPECT_EQ((std::vector<int>{4, 5}), walk(head));
  tailq_remove(&head, &n[3]);
  tailq_remove(&head, &n[4]);  // empty again: appends start at the head
  EXPECT_EQ(nullptr, head.first);
  EXPECT_EQ(&head.first, head.last_link);
  // n[1] still led to n[2] when it was removed above, so getting just {2} shows that no old next
  // link survives.
  tailq_append(&head, &n[1]);
  EXPECT_EQ((std::vector<int>{2}), walk(head));
}

}  // namespace
