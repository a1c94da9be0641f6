// The one escape form of text from outside: a table of bytes, the C
// library's snprintf as the oracle for text that needs no escape, cuts at
// every size, and a decoder that must give the text back.
#include "common/text_escape.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "test_files.h"

namespace {

// Undoes the form; false on anything the form never writes.
bool decode(const std::string& escaped, std::string* out) {
  out->clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20 || c == 0x7f) return false;  // a raw control byte
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (++i >= escaped.size()) return false;
    switch (escaped[i]) {
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      case 'x': {
        if (i + 2 >= escaped.size()) return false;
        const char* hex = "0123456789abcdef";
        const char* high = strchr(hex, escaped[i + 1]);
        const char* low = strchr(hex, escaped[i + 2]);
        if (escaped[i + 1] == '\0' || escaped[i + 2] == '\0' || high == nullptr || low == nullptr)
          return false;
        unsigned value = static_cast<unsigned>((high - hex) * 16 + (low - hex));
        // Only bytes without a shorter form are written this way.
        if (value >= 0x20 && value != 0x7f) return false;
        if (value == '\n' || value == '\r' || value == '\t') return false;
        out->push_back(static_cast<char>(value));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::string escape(const std::string& text, unsigned flags = 0) {
  char out[4096];
  size_t total = text_escape_n(out, sizeof(out), text.data(), text.size(), flags);
  EXPECT_LT(total, sizeof(out));
  return out;
}

}  // namespace

TEST(TextEscape, EachKindOfByte) {
  struct row {
    std::string text;
    const char* escaped;
  } rows[] = {
      {"plain text, 'quotes' and %s", "plain text, 'quotes' and %s"},
      {"a\nb", "a\\nb"},
      {"cr\r", "cr\\r"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"utf-8 \xc3\xa9t\xc3\xa9 \xff", "utf-8 \xc3\xa9t\xc3\xa9 \xff"},
      {"\\x41 stays text", "\\\\x41 stays text"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(escape(r.text), r.escaped) << r.text;
    std::string back;
    ASSERT_TRUE(decode(r.escaped, &back)) << r.escaped;
    EXPECT_EQ(back, r.text);
  }
}

TEST(TextEscape, KeepTabLeavesOnlyTabs) {
  EXPECT_EQ(escape("Uid:\t1000\t1000\n\x1b", TEXT_ESCAPE_KEEP_TAB), "Uid:\t1000\t1000\\n\\x1b");
  EXPECT_EQ(text_escape_unit_length('\t', TEXT_ESCAPE_KEEP_TAB), 1u);
  EXPECT_EQ(text_escape_unit_length('\t', 0), 2u);
  EXPECT_EQ(text_escape_unit_length(0x1b, 0), 4u);
  EXPECT_EQ(text_escape_unit_length('a', 0), 1u);
}

// Where nothing needs escaping the result is snprintf's "%s", byte for byte
// and in the returned length, at every buffer size.
TEST(TextEscape, PrintableTextMatchesSnprintfAtEverySize) {
  const std::string text = "com.zorvat.example/1.0 (linux; x86) ~!@#$%^&*()_+{}|:\"<>?";
  for (size_t size = 0; size <= text.size() + 2; ++size) {
    char ours[128];
    char libc[128];
    memset(ours, 'Z', sizeof(ours));
    memset(libc, 'Z', sizeof(libc));
    size_t total = text_escape(ours, size, text.c_str(), 0);
    int expected = snprintf(libc, size, "%s", text.c_str());
    EXPECT_EQ(total, static_cast<size_t>(expected)) << size;
    EXPECT_EQ(0, memcmp(ours, libc, sizeof(ours))) << size;
  }
}

// A cut stores only whole escapes: at every size the stored text is the
// escape of a prefix of the input, it decodes, and the total stays the
// whole length; also where runs of plain bytes lie between the escapes.
TEST(TextEscape, CutsNeverSplitAnEscape) {
  const std::string texts[] = {"a\x1b" "b\n\\c\x7f" "d",
                               "plain run\x1b" "then more\ttext\\ and\x7f\x7f" "end"};
  for (const std::string& text : texts) {
    const std::string whole = escape(text);
    for (size_t size = 0; size <= whole.size() + 1; ++size) {
      char out[64];
      memset(out, 'Z', sizeof(out));
      size_t total = text_escape_n(out, size, text.data(), text.size(), 0);
      EXPECT_EQ(total, whole.size());
      if (size == 0) {
        EXPECT_EQ(out[0], 'Z');
        continue;
      }
      std::string stored = out;
      EXPECT_LE(stored.size(), size - 1);
      EXPECT_EQ(whole.compare(0, stored.size(), stored), 0) << size;
      std::string back;
      EXPECT_TRUE(decode(stored, &back)) << size << ": " << stored;
      EXPECT_EQ(text.compare(0, back.size(), back), 0);
      // Nothing that would have fitted was left out.
      if (back.size() < text.size()) {
        size_t next = text_escape_unit_length(static_cast<unsigned char>(text[back.size()]), 0);
        EXPECT_GT(stored.size() + next, size - 1) << size;
      }
    }
  }
  char out[4];
  EXPECT_EQ(text_escape(out, sizeof(out), nullptr, 0), 0u);
  EXPECT_STREQ(out, "");
}

// The writer gives exactly the escaped text, across its chunk boundaries.
TEST(TextEscape, WriterMatchesTheBufferForm) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>(i * 37 % 256));
  int rc = -1;
  std::string written =
      capture_writer([&](int fd) { return write_escaped(fd, text.data(), text.size(), 0); }, &rc);
  ASSERT_EQ(rc, 0);
  std::string expected(text.size() * TEXT_ESCAPE_MAX_UNIT + 1, '\0');
  size_t total = text_escape_n(&expected[0], expected.size(), text.data(), text.size(), 0);
  expected.resize(total);
  EXPECT_EQ(written, expected);
  std::string back;
  ASSERT_TRUE(decode(written, &back));
  EXPECT_EQ(back, text);

  EXPECT_EQ(write_escaped(-1, "x", 1, 0), ZV_ERR_INVALID);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_escaped(fds[1], "x\n", 2, 0), EPIPE);
  close(fds[1]);
}
