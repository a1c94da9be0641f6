// getMd5Data: the digest through java.security.MessageDigest, so that the
// library carries no digest code of its own.
#include "signlib/zvbaseheader.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A JNI call failed: the VM may have raised an exception, which must not be
// left pending for the caller (a Java caller would see it thrown, a native
// one could not make further JNI calls).
bool failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

void drop(JNIEnv* env, jobject ref) {
  if (ref != nullptr) env->DeleteLocalRef(ref);
}

// Writes HexCode digits of `bytes`, high nibble first, and the terminator.
void to_hex(const jbyte* bytes, jsize n, char* out) {
  for (jsize i = 0; i < n; i++) {
    unsigned b = (unsigned char)bytes[i];
    out[2 * i] = HexCode[b >> 4];
    out[2 * i + 1] = HexCode[b & 0x0f];
  }
  out[2 * n] = '\0';
}

}  // namespace

jstring getMd5Data(JNIEnv* env, jobject /*unused*/, const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  if (len > INT32_MAX) return nullptr;

  jstring result = nullptr;
  jbyteArray input = nullptr;
  jclass digest_class = nullptr;
  jstring algorithm = nullptr;
  jobject digester = nullptr;
  jbyteArray digest = nullptr;
  // One pass that stops at the first failure; the local references are
  // released below because native callers may call this in a loop.
  do {
    input = env->NewByteArray((jsize)len);
    if (input == nullptr || failed(env)) break;
    env->SetByteArrayRegion(input, 0, (jsize)len, reinterpret_cast<const jbyte*>(text));
    if (failed(env)) break;
    digest_class = env->FindClass("java/security/MessageDigest");
    if (digest_class == nullptr || failed(env)) break;
    jmethodID get_instance = env->GetStaticMethodID(
        digest_class, "getInstance", "(Ljava/lang/String;)Ljava/security/MessageDigest;");
    if (get_instance == nullptr || failed(env)) break;
    algorithm = env->NewStringUTF("MD5");
    if (algorithm == nullptr || failed(env)) break;
    digester = env->CallStaticObjectMethod(digest_class, get_instance, algorithm);
    if (failed(env) || digester == nullptr) break;
    jmethodID digest_method = env->GetMethodID(digest_class, "digest", "([B)[B");
    if (digest_method == nullptr || failed(env)) break;
    digest = static_cast<jbyteArray>(env->CallObjectMethod(digester, digest_method, input));
    if (failed(env) || digest == nullptr) break;

    jsize n = env->GetArrayLength(digest);
    jbyte* bytes = env->GetByteArrayElements(digest, nullptr);
    if (bytes == nullptr || failed(env)) break;
    char small[64];
    char* hex = (size_t)n * 2 + 1 <= sizeof(small) ? small : static_cast<char*>(malloc((size_t)n * 2 + 1));
    if (hex != nullptr) to_hex(bytes, n, hex);
    env->ReleaseByteArrayElements(digest, bytes, JNI_ABORT);
    if (hex == nullptr) break;
    result = env->NewStringUTF(hex);
    if (hex != small) free(hex);
    if (failed(env)) result = nullptr;
  } while (false);

  drop(env, digest);
  drop(env, digester);
  drop(env, algorithm);
  drop(env, digest_class);
  drop(env, input);
  return result;
}
