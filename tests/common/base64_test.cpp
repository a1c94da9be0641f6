#include "common/base64.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

struct decode_case {
  const char* text;
  const char* expected;  // null: not acceptable
};

TEST(Base64Decode, Table) {
  const decode_case cases[] = {
      // The test vectors of RFC 4648, section 10.
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      // The whole alphabet, "+" and "/" included: 0xfb 0xff 0xbf.
      {"+/+/", "\xfb\xff\xbf"},
      // Characters outside the alphabet are skipped wherever they stand.
      {" Zm9v\nYmFy\t", "foobar"},
      {"Z-m_9.v", "foo"},
      {"Zm9vYg\r\n==", "foob"},
      // Padding in the middle ends the decoding at its group.
      {"Zg==Zm9v", "f"},
      {"Zm8=Zm9vYmFy", "fo"},
      // "=" counts where it stands, as a zero digit.
      {"Z=g=", "d"},
      // A count that is not a non-zero multiple of four.
      {"", nullptr},
      {"!!!?", nullptr},
      {"Zm9", nullptr},
      {"Zm9vY", nullptr},
      {"Zg=", nullptr},
      // More than two "=" in a group.
      {"Z===", nullptr},
      {"====", nullptr},
      {"Zm9vZ===", nullptr},
  };
  for (const decode_case& c : cases) {
    char* decoded = base64_decode(c.text);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, decoded) << "'" << c.text << "'";
    } else {
      ASSERT_NE(nullptr, decoded) << "'" << c.text << "'";
      EXPECT_EQ(std::string(c.expected), std::string(decoded)) << "'" << c.text << "'";
    }
    free(decoded);
  }
  EXPECT_EQ(nullptr, base64_decode(nullptr));
}

}  // namespace
