// The native methods of ZVBaseJniHeaderLIbrary, and getCurrentTime.
#include "signlib/product_locale.h"
#include "signlib/signlib_state.h"
#include "signlib/zvbaseheader.h"

#include <android/log.h>

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

namespace {

// The signed text's buffer: longer texts (only a very long kit version can
// make one) are cut to its size minus the terminator, never overrun.
const size_t kSignedTextSize = 200;

jstring empty_string(JNIEnv* env) {
  // Nothing may be pending when a new string is made; a failure here is an
  // OutOfMemoryError that Java should see.
  if (env->ExceptionCheck()) env->ExceptionClear();
  return env->NewStringUTF("");
}

void ensure_product_locale(JNIEnv* env, jobject asset_manager) {
  if (signlib_state_is_set(&productLocalejs)) return;
  strCatProductLocale(env, nullptr, asset_manager);
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Formats the signed text into `out`; false when a part is missing (no
// getNonce yet) or its characters could not be had.
bool build_signed_text(JNIEnv* env, jlong time_millis, char* out, size_t size) {
  jstring refs[3] = {signlib_state_get(env, &productLocalejs), signlib_state_get(env, &sdkVerSion),
                     signlib_state_get(env, &requestNonce)};
  const char* texts[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
  for (int i = 0; i < 3; i++) {
    if (refs[i] != nullptr) texts[i] = env->GetStringUTFChars(refs[i], nullptr);
    if (texts[i] == nullptr) ok = false;
  }
  if (ok) {
    // C++ division truncates toward zero, as the server's minutes do.
    long long minutes = (long long)(time_millis / 60000);
    snprintf(out, size, "%s|%s|%lld|%s", texts[0], texts[1], minutes, texts[2]);
  }
  for (int i = 0; i < 3; i++) {
    if (texts[i] != nullptr) env->ReleaseStringUTFChars(refs[i], texts[i]);
    if (refs[i] != nullptr) env->DeleteLocalRef(refs[i]);
  }
  return ok;
}

}  // namespace

jstring Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_jniInit(JNIEnv* env, jobject,
                                                                          jobject assetManager) {
  __android_log_print(ANDROID_LOG_ERROR, "JNILog", "[ZVBaseJni]  Version 1.0.0 ");
  ensure_product_locale(env, assetManager);
  return empty_string(env);
}

jstring Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_getNonce(JNIEnv* env, jobject,
                                                                           jstring version) {
  signlib_state_set_once(env, &sdkVerSion, version);
  jstring nonce = getNonceKey(env);
  if (nonce == nullptr) return nullptr;
  // The caller gets its own local reference: the stored global one may be
  // released by another thread's getNonce at any moment.
  signlib_state_replace(env, &requestNonce, nonce);
  return nonce;
}

jstring Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_getReqSign(JNIEnv* env, jobject,
                                                                             jobject assetManager,
                                                                             jlong timeMillis) {
  ensure_product_locale(env, assetManager);
  char text[kSignedTextSize];
  memset(text, 0, sizeof(text));
  if (!build_signed_text(env, timeMillis, text, sizeof(text))) return empty_string(env);
  jstring sign = getMd5Data(env, nullptr, text);
  return sign != nullptr ? sign : empty_string(env);
}

int getCurrentTime(void) {
  struct timeval tv;
  return gettimeofday(&tv, nullptr);
}
