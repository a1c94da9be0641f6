// The sorted symbol index against the plain scan it replaces: for every
// address of interest both lookups must give the same code, name and
// offset, whatever the tables hold (overlapping and nested functions,
// aliases, zero-sized and non-function symbols, unreadable names, ranges
// wrapping past 2^32, padded entries, tables cut short by their reader);
// real libraries are elf_real_library_test's.
#include "dumper/elf/elf_symbol_index.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/memory/mem_reader.h"

namespace {

// A reader over bytes that delivers at most `max_read` bytes per call and
// nothing at or past `readable` (a prefix, like a remote mapping that ends).
struct test_reader_state {
  std::vector<uint8_t> bytes;
  uint32_t readable;
  uint32_t max_read;
  uint32_t reads;
};

uint32_t test_read(void* state, target_addr offset, void* dst, uint32_t len) {
  test_reader_state* s = static_cast<test_reader_state*>(state);
  s->reads++;
  uint32_t end = s->readable < s->bytes.size() ? s->readable : static_cast<uint32_t>(s->bytes.size());
  if (offset >= end) return 0;
  uint32_t n = end - static_cast<uint32_t>(offset);
  if (n > len) n = len;
  if (n > s->max_read) n = s->max_read;
  memcpy(dst, s->bytes.data() + offset, n);
  return n;
}

void test_destroy(mem_reader* reader) { reader->state = nullptr; }

const mem_reader_ops kTestOps = {test_destroy, test_read};

struct fake_symbol {
  uint32_t name;  // offset in the string table
  uint32_t value;
  uint32_t size;
  uint8_t type;
  uint16_t shndx;
};

struct fake_table {
  std::vector<fake_symbol> symbols;
  uint32_t entry_size = sizeof(Elf32_Sym);
  int32_t extra_entries = 0;  // symbols_end moved by this many entries (past the bytes)
};

// An image of hand-placed tables: strings first, then each table, reached
// through test_read. Only what elf_image_find_function looks at is set.
class fake_image {
 public:
  fake_image(const std::string& strings, const std::vector<fake_table>& tables,
             uint32_t max_read = 0xFFFFFFFFu, uint32_t cut_tail = 0) {
    // The table ends with a name that has no terminator inside it.
    state_.bytes.assign(strings.begin(), strings.end());
    uint32_t strings_end = static_cast<uint32_t>(state_.bytes.size());
    state_.bytes.push_back('\0');
    image_ = static_cast<elf_image*>(calloc(1, sizeof(elf_image)));
    tailq_init(&image_->symbol_tables);
    tailq_init(&image_->string_tables);
    for (const fake_table& ft : tables) {
      elf_symbol_table* t = static_cast<elf_symbol_table*>(calloc(1, sizeof(elf_symbol_table)));
      t->symbols_offset = static_cast<uint32_t>(state_.bytes.size());
      t->entry_size = ft.entry_size;
      for (const fake_symbol& fs : ft.symbols) {
        Elf32_Sym s;
        memset(&s, 0, sizeof(s));
        s.st_name = fs.name;
        s.st_value = fs.value;
        s.st_size = fs.size;
        s.st_info = ELF32_ST_INFO(STB_GLOBAL, fs.type);
        s.st_shndx = fs.shndx;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
        state_.bytes.insert(state_.bytes.end(), b, b + sizeof(s));
        // Padding of wider entries holds bytes that must never be read as
        // a symbol.
        for (uint32_t pad = sizeof(s); pad < ft.entry_size; pad++) state_.bytes.push_back(0xA5);
      }
      t->symbols_end = static_cast<uint32_t>(state_.bytes.size() + ft.extra_entries * ft.entry_size);
      t->strings_offset = 0;
      t->strings_end = strings_end;
      tailq_append(&image_->symbol_tables, t);
    }
    state_.readable = static_cast<uint32_t>(state_.bytes.size()) - cut_tail;
    state_.max_read = max_read;
    reader_.state = &state_;
    reader_.ops = &kTestOps;
    image_->reader = &reader_;
  }
  ~fake_image() { elf_image_release(image_); }
  elf_image* image() { return image_; }
  uint32_t reads() const { return state_.reads; }

 private:
  test_reader_state state_;
  mem_reader reader_;
  elf_image* image_;
};

// "name+offset" or the code, for one lookup.
std::string answer(int (*find)(const elf_image*, uint32_t, char**, uint32_t*),
                   const elf_image* image, uint32_t pc) {
  char* name = nullptr;
  uint32_t offset = 0;
  int rc = find(image, pc, &name, &offset);
  std::string out = rc == 0 ? std::string(name) + "+" + std::to_string(offset)
                            : "code " + std::to_string(rc) + (name != nullptr ? " with a name" : "");
  free(name);
  return out;
}

// Both lookups agree at pc.
void expect_same(const elf_image* image, uint32_t pc) {
  std::string linear = answer(elf_image_find_function_linear, image, pc);
  std::string indexed = answer(elf_image_find_function, image, pc);
  ASSERT_EQ(linear, indexed) << "pc 0x" << std::hex << pc;
}

// The addresses where answers change: every start and end of a symbol and
// their neighbours, plus the ends of the address space.
std::set<uint32_t> edges_of(const std::vector<fake_table>& tables) {
  std::set<uint32_t> pcs = {0, 1, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (const fake_table& t : tables) {
    for (const fake_symbol& s : t.symbols) {
      for (uint32_t base : {s.value, s.value + s.size}) {
        for (uint32_t d : {-2u, -1u, 0u, 1u, 2u}) pcs.insert(base + d);
      }
    }
  }
  return pcs;
}

// Names, at their offsets in the string table below.
const char kStrings[] =
    "\0outer\0inner\0alias_a\0alias_b\0sized\0zero\0object\0undef\0wide\0late_outer\0"
    "late_inner\0dyn_copy\0padded\0tail\0cut";
uint32_t at(const char* name) {
  std::string all(kStrings, sizeof(kStrings));
  size_t pos = all.find(std::string(1, '\0') + name + '\0');
  return pos == std::string::npos ? 0x7FFF : static_cast<uint32_t>(pos + 1);
}

std::vector<fake_table> handmade_tables() {
  fake_table dynsym;
  dynsym.symbols = std::vector<fake_symbol>{
      {0, 0, 0, STT_NOTYPE, 0},
      // Also in .symtab below: the first table answers.
      {at("dyn_copy"), 0x4000, 0x40, STT_FUNC, 9},
  };
  fake_table symtab;
  symtab.symbols = std::vector<fake_symbol>{
      {0, 0, 0, STT_NOTYPE, 0},
      // A nested function listed before the one around it wins inside it.
      {at("inner"), 0x1100, 0x20, STT_FUNC, 9},
      {at("outer"), 0x1000, 0x400, STT_FUNC, 9},
      // Listed the other way round, the outer one wins everywhere.
      {at("late_outer"), 0x2000, 0x400, STT_FUNC, 9},
      {at("late_inner"), 0x2100, 0x20, STT_FUNC, 9},
      // Aliases: the first in the table.
      {at("alias_b"), 0x3000, 0x30, STT_FUNC, 9},
      {at("alias_a"), 0x3000, 0x30, STT_FUNC, 9},
      // Never matched: zero size, an object, undefined.
      {at("zero"), 0x3800, 0, STT_FUNC, 9},
      {at("object"), 0x3800, 0x100, STT_OBJECT, 9},
      {at("undef"), 0x3800, 0x100, STT_FUNC, SHN_UNDEF},
      {at("sized"), 0x3880, 0x10, STT_FUNC, 9},
      // Names that cannot be read pass the match on: past the table, and
      // a name that runs into the end of the string table.
      {0x10000, 0x5000, 0x100, STT_FUNC, 9},
      {at("cut"), 0x5000, 0x100, STT_FUNC, 9},
      {at("tail"), 0x5000, 0x80, STT_FUNC, 9},
      {at("dyn_copy"), 0x4000, 0x80, STT_FUNC, 9},
      // Covers the top of the address space and more.
      {at("wide"), 0xFFFFFF00u, 0x200, STT_FUNC, 9},
      // Far below everything else but long: the walk must look back to it.
      {at("outer"), 0x100, 0x8000, STT_FUNC, 9},
  };
  fake_table padded;
  padded.entry_size = 24;
  padded.symbols = std::vector<fake_symbol>{
      {at("padded"), 0x9000, 0x10, STT_FUNC, 9},
      {at("padded"), 0x9008, 0x10, STT_FUNC, 9},
  };
  return {dynsym, symtab, padded};
}

TEST(ElfSymbolIndex, HandMadeTablesAnswerAsTheScan) {
  std::vector<fake_table> tables = handmade_tables();
  fake_image image(std::string(kStrings, sizeof(kStrings) - 1), tables);
  for (uint32_t pc : edges_of(tables)) expect_same(image.image(), pc);
  for (uint32_t pc = 0; pc < 0xA000; pc += 3) expect_same(image.image(), pc);
  // The rules themselves, spelled out once.
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x1105), "inner+5");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x1200), "outer+512");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x2105), "late_outer+261");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x3010), "alias_b+16");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x3800), "outer+14080");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x3885), "sized+5");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x4010), "dyn_copy+16");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x5010), "tail+16");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x5090), "outer+20368");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0xFFFFFFFFu), "wide+255");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x9009), "padded+9");
  EXPECT_EQ(answer(elf_image_find_function, image.image(), 0x9500),
            "code " + std::to_string(ZV_ERR_NOT_FOUND));
}

// Readers that give less than asked: a few bytes per call (every block
// comes back short), and tables whose last entries lie past what can be
// read (the scan stops at the first short entry; symbols_end may promise
// more than the bytes hold).
TEST(ElfSymbolIndex, ShortReadsStopWhereTheScanStops) {
  std::vector<fake_table> tables = handmade_tables();
  tables[1].extra_entries = 3;
  tables[2].extra_entries = 1000;
  const std::string strings(kStrings, sizeof(kStrings) - 1);
  for (uint32_t max_read : {1u, 7u, 16u, 17u, 100u, 4096u, 0xFFFFFFFFu}) {
    for (uint32_t cut : {0u, 1u, 8u, 16u, 24u + 5u, 48u, 600u}) {
      SCOPED_TRACE("max_read " + std::to_string(max_read) + " cut " + std::to_string(cut));
      fake_image image(strings, tables, max_read, cut);
      for (uint32_t pc : edges_of(tables)) expect_same(image.image(), pc);
    }
  }
}

// Random tables, dense with overlaps and duplicates, in several tables of
// different entry sizes, checked at every edge and at random addresses.
TEST(ElfSymbolIndex, RandomTablesAnswerAsTheScan) {
  const std::string strings(kStrings, sizeof(kStrings) - 1);
  const uint32_t names[] = {at("outer"), at("inner"), at("alias_a"), at("alias_b"), at("sized"),
                            0x10000 /* past the table */, at("cut") /* unterminated */};
  const uint8_t types[] = {STT_FUNC, STT_FUNC, STT_FUNC, STT_OBJECT, STT_NOTYPE};
  for (uint32_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<fake_table> tables(1 + rng() % 3);
    for (fake_table& t : tables) {
      t.entry_size = rng() % 4 == 0 ? 20 : 16;
      size_t n = 1 + rng() % 300;
      for (size_t i = 0; i < n; i++) {
        fake_symbol s;
        s.name = names[rng() % (sizeof(names) / sizeof(names[0]))];
        // Mostly small functions in a narrow range, some wide ones, a few
        // near the top of the address space.
        uint32_t kind = rng() % 20;
        s.value = kind == 0 ? 0xFFFFF000u + rng() % 0x1000 : rng() % 0x10000;
        s.size = kind == 1 ? rng() % 0x8000 : kind == 2 ? 0 : rng() % 0x100;
        s.type = types[rng() % (sizeof(types) / sizeof(types[0]))];
        s.shndx = rng() % 10 == 0 ? SHN_UNDEF : 1;
        t.symbols.push_back(s);
      }
    }
    fake_image image(strings, tables, rng() % 2 ? 0xFFFFFFFFu : 1 + rng() % 64, rng() % 3 ? 0 : rng() % 64);
    for (uint32_t pc : edges_of(tables)) expect_same(image.image(), pc);
    for (int i = 0; i < 2000; i++) expect_same(image.image(), rng() % 0x12000);
  }
}

TEST(ElfSymbolIndex, CoveringSpansComeOutInTableOrder) {
  std::vector<fake_table> tables = handmade_tables();
  fake_image image(std::string(kStrings, sizeof(kStrings) - 1), tables);
  const elf_symbol_table* symtab = image.image()->symbol_tables.first->next;
  elf_symbol_index* index = nullptr;
  ASSERT_EQ(0, elf_symbol_index_build(image.image()->reader, symtab, &index));
  ASSERT_NE(nullptr, index);
  // Zero-sized, object, undefined and the null symbol are left out;
  // the name past the string table too.
  EXPECT_EQ(index->count, tables[1].symbols.size() - 5);
  std::vector<uint32_t> orders;
  for (uint32_t min = 0;;) {
    const elf_symbol_span* s = elf_symbol_index_find(index, 0x5010, min);
    if (s == nullptr) break;
    orders.push_back(s->order);
    min = s->order + 1;
  }
  // cut, tail, then the long function at the end of the table.
  EXPECT_EQ(orders, (std::vector<uint32_t>{12, 13, 16}));
  EXPECT_EQ(nullptr, elf_symbol_index_find(index, 0x9500, 0));
  elf_symbol_index_release(index);

  // A zero step gives an empty index rather than a spin.
  elf_symbol_table zero = *symtab;
  zero.entry_size = 0;
  ASSERT_EQ(0, elf_symbol_index_build(image.image()->reader, &zero, &index));
  EXPECT_EQ(index->count, 0u);
  elf_symbol_index_release(index);
}

TEST(ElfSymbolIndex, LaterLookupsReadOnlyNames) {
  std::vector<fake_table> tables = handmade_tables();
  fake_image image(std::string(kStrings, sizeof(kStrings) - 1), tables);
  const elf_symbol_table* symtab = image.image()->symbol_tables.first->next;
  // The first lookup scans; the second builds the index.
  ASSERT_EQ(answer(elf_image_find_function, image.image(), 0x1105), "inner+5");
  EXPECT_EQ(nullptr, symtab->index);
  ASSERT_EQ(answer(elf_image_find_function, image.image(), 0x1105), "inner+5");
  EXPECT_NE(nullptr, symtab->index);
  uint32_t before = image.reads();
  ASSERT_EQ(answer(elf_image_find_function, image.image(), 0x1105), "inner+5");
  // "inner" and its terminator in one read; no symbol is read again.
  EXPECT_EQ(image.reads() - before, 1u);
}

}  // namespace
