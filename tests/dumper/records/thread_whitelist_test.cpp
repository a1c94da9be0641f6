#include "dumper/records/thread_whitelist.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

struct whitelist_case {
  const char* text;
  size_t compiled;
  std::vector<const char*> matching;
  std::vector<const char*> not_matching;
};

// Fields below, decoded:
//   bWFpbg==          main
//   XkJpbmRlcg==      ^Binder
//   Xihmb298YmFyKSQ=  ^(foo|bar)$
//   KA==              (              (does not compile)
//   W2Et              [a-            (does not compile)
TEST(CompileThreadWhitelist, Table) {
  const whitelist_case cases[] = {
      // Unanchored: a name containing the expression matches.
      {"bWFpbg==", 1, {"main", "domain_worker"}, {"Main", "RenderThread"}},
      {"bWFpbg==|XkJpbmRlcg==", 2, {"main", "Binder:123_1"}, {"xBinder", "Signal Catcher"}},
      // The separator is seen before decoding: "|" inside a field stays an
      // alternation.
      {"Xihmb298YmFyKSQ=", 1, {"foo", "bar"}, {"foobar", "food"}},
      // Empty fields are skipped; bad Base64 and bad expressions are
      // ignored and their slot serves the next field.
      {"||bWFpbg==||", 1, {"main"}, {"Binder"}},
      {"KA==|W2Et|XkJpbmRlcg==", 1, {"Binder_1"}, {"main"}},
      {"Zm9|bWFpbg==", 1, {"main"}, {"foo"}},
      // Nothing usable: no whitelist.
      {"KA==|Zm9|W2Et", 0, {}, {"main"}},
      {"|||", 0, {}, {"main"}},
      {"", 0, {}, {"main"}},
  };
  for (const whitelist_case& c : cases) {
    thread_whitelist list;
    EXPECT_EQ(c.compiled, compile_thread_whitelist(c.text, &list)) << c.text;
    EXPECT_EQ(c.compiled, list.count) << c.text;
    EXPECT_EQ(c.compiled == 0, list.expressions == nullptr) << c.text;
    for (const char* name : c.matching) {
      EXPECT_TRUE(thread_whitelist_matches(&list, name)) << c.text << " vs " << name;
    }
    for (const char* name : c.not_matching) {
      EXPECT_FALSE(thread_whitelist_matches(&list, name)) << c.text << " vs " << name;
    }
    release_thread_whitelist(&list);
  }

  thread_whitelist list;
  EXPECT_EQ(0u, compile_thread_whitelist(nullptr, &list));
  EXPECT_EQ(nullptr, list.expressions);
}

std::string base64(const std::string& plain) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < plain.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(plain[i]) << 16 | static_cast<uint8_t>(plain[i + 1]) << 8 |
                 static_cast<uint8_t>(plain[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  size_t rest = plain.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(plain[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(plain[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(ThreadWhitelistPatternBounded, Table) {
  const std::string at_limit(THREAD_WHITELIST_PATTERN_MAX, 'a');
  const std::string over_limit(THREAD_WHITELIST_PATTERN_MAX + 1, 'a');
  struct bound_case {
    std::string pattern;
    bool bounded;
  } cases[] = {
      {"^(RenderThread|GLThread [0-9]+|main)$", true},
      {"^Binder:[[:digit:]]+_[0-9a-f]*$", true},
      {"[]|(){}*]x", true},  // specials inside a bracket are members
      {at_limit, true},
      {over_limit, false},
      // Expansion: the estimate multiplies nested repetitions.
      {"a{4096}", true},
      {"a{4097}", false},
      {"(ab){2048}", true},
      {"(ab){2049}", false},
      {"(a|b|c){32767}", false},
      {"((a{1,100}){1,100}){1,100}", false},
      {"(.{0,255}){0,255}", false},
      {"(.*){1,32767}", false},
      {"x{4095,}", true},  // open-ended: m + 1 copies
      {"x{4096,}", false},
      {"((((((((((a*)*)*)*)*)*)*)*)*)*)", true},  // 2^10 = 1024
      {"(((((((((((((a*)*)*)*)*)*)*)*)*)*)*)*)*)", false},  // 2^13
      // Back-references search by backtracking.
      {"(.*)\\1", false},
      {"a\\.b\\*", true},
      {"trailing\\", false},
      {"a{1,x}", false},
  };
  for (const bound_case& c : cases) {
    EXPECT_EQ(c.bounded, thread_whitelist_pattern_bounded(c.pattern.c_str())) << c.pattern;
  }
}

// What the C library's regcomp would choke on never reaches it: each of
// these cost it from hundreds of megabytes to gigabytes and seconds, or
// a search by backtracking per thread name.
TEST(CompileThreadWhitelist, HostileExpressionsAreIgnoredQuickly) {
  const char* hostile[] = {
      "((a{1,100}){1,100}){1,100}",
      "(.{0,255}){0,255}",
      "(.*){1,32767}",
      "(a|b|c){32767}",
      "^(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)\\9\\8\\7\\6\\5\\4\\3\\2\\1x$",
  };
  std::string text;
  for (const char* h : hostile) text += base64(h) + "|";
  text += base64(std::string(100000, 'x'));
  text += "|" + base64("^main$");

  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  // The processor time the compiler and matcher spend, not the wall time:
  // on a loaded machine the two differ by however long the others run.
  timespec start, end;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  thread_whitelist list;
  EXPECT_EQ(1u, compile_thread_whitelist(text.c_str(), &list));
  for (int i = 0; i < 1024; ++i) EXPECT_TRUE(thread_whitelist_matches(&list, "main"));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  EXPECT_LT(seconds, 1.0);
  // ru_maxrss in KiB; the sanitizer build has its own overhead but no
  // regcomp blow-up either.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
  release_thread_whitelist(&list);
}

}  // namespace
