#include "dumper/records/thread_whitelist.h"

#include <gtest/gtest.h>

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

}  // namespace
