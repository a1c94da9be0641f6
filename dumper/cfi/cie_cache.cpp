#include "dumper/cfi/cie_cache.h"

#include "dumper/cfi/cfi_index.h"

// Only insertion and lookup are needed: the cache never shrinks. The
// rebalancing is the classic one (Cormen et al., chapter 13) with null
// leaves counted as black.

namespace {

bool is_red(const cie_record* node) { return node != nullptr && node->is_red; }

void rotate_left(cie_record** root, cie_record* x) {
  cie_record* y = x->right;
  x->right = y->left;
  if (y->left != nullptr) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    *root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void rotate_right(cie_record** root, cie_record* x) {
  cie_record* y = x->left;
  x->left = y->right;
  if (y->right != nullptr) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    *root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

}  // namespace

cie_record* cie_cache_find(cie_record* root, target_addr offset) {
  cie_record* node = root;
  while (node != nullptr && node->offset != offset) {
    node = offset < node->offset ? node->left : node->right;
  }
  return node;
}

void cie_cache_insert(cie_record** root, cie_record* record) {
  cie_record* parent = nullptr;
  cie_record** link = root;
  while (*link != nullptr) {
    parent = *link;
    link = record->offset < parent->offset ? &parent->left : &parent->right;
  }
  record->parent = parent;
  record->left = nullptr;
  record->right = nullptr;
  record->is_red = 1;
  *link = record;

  // A red node under a red parent: recolour while the uncle is red, else
  // rotate once or twice and stop.
  cie_record* node = record;
  while (is_red(node->parent)) {
    cie_record* p = node->parent;
    cie_record* g = p->parent;  // exists: a red parent is never the root
    if (p == g->left) {
      cie_record* uncle = g->right;
      if (is_red(uncle)) {
        p->is_red = 0;
        uncle->is_red = 0;
        g->is_red = 1;
        node = g;
        continue;
      }
      if (node == p->right) {
        node = p;
        rotate_left(root, node);
        p = node->parent;
      }
      p->is_red = 0;
      g->is_red = 1;
      rotate_right(root, g);
    } else {
      cie_record* uncle = g->left;
      if (is_red(uncle)) {
        p->is_red = 0;
        uncle->is_red = 0;
        g->is_red = 1;
        node = g;
        continue;
      }
      if (node == p->left) {
        node = p;
        rotate_right(root, node);
        p = node->parent;
      }
      p->is_red = 0;
      g->is_red = 1;
      rotate_left(root, g);
    }
  }
  (*root)->is_red = 0;
}
