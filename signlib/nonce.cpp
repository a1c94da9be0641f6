// getNonceKey: the request nonces.
#include "signlib/zvbaseheader.h"

#include <stdlib.h>

namespace {

// The historic alphabet, kept byte for byte because the server side may
// expect it: its upper-case run holds "G" twice and no "J".
const char kNonceAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIGKLMNOPQRSTUVWXYZ1234567890";
static_assert(sizeof(kNonceAlphabet) == 63, "the nonce alphabet has 62 characters");

const int kNonceLength = 32;

}  // namespace

jstring getNonceKey(JNIEnv* env) {
  char nonce[kNonceLength + 1] = {0};
  for (int i = 0; i < kNonceLength; i++) {
    nonce[i] = kNonceAlphabet[arc4random() % 62u];
  }
  return env->NewStringUTF(nonce);
}
