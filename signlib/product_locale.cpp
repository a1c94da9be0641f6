#include "signlib/product_locale.h"

#include "signlib/signlib_state.h"
#include "signlib/zvbaseheader.h"

#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kAssetName[] = "zvgame.cfg";

// The value starts at a fixed character of the line whatever the key's
// position or the separator: the key, one separator, then the value.
const size_t kServiceIdValueAt = 10;
const size_t kLocaleIdValueAt = 9;

void take_value(const char* line, size_t line_len, size_t at, char* dst, size_t max) {
  const char* value = line_len > at ? line + at : "";
  // strncpy pads with zeros, so a shorter later value leaves nothing of an
  // earlier one; dst has one more byte that stays the terminator.
  strncpy(dst, value, max);
}

// Reads the whole asset into a new NUL-terminated buffer, or returns null
// when it is missing, unreadable or of an impossible size.
char* read_asset(JNIEnv* env, jobject asset_manager) {
  AAssetManager* mgr = AAssetManager_fromJava(env, asset_manager);
  if (mgr == nullptr) return nullptr;
  AAsset* asset = AAssetManager_open(mgr, kAssetName, AASSET_MODE_UNKNOWN);
  if (asset == nullptr) return nullptr;
  off_t length = AAsset_getLength(asset);
  char* text = nullptr;
  if (length >= 0 && (uint64_t)length < SIZE_MAX) {
    text = static_cast<char*>(malloc((size_t)length + 1));
  }
  if (text != nullptr) {
    // AAsset_read may deliver less than asked; a short or failed read keeps
    // what arrived, so the text ends where the asset could be read.
    size_t have = 0;
    while (have < (size_t)length) {
      int n = AAsset_read(asset, text + have, (size_t)length - have);
      if (n <= 0) break;
      have += (size_t)n;
    }
    text[have] = '\0';
  }
  AAsset_close(asset);
  return text;
}

}  // namespace

void product_locale_parse(char* text, char out[PRODUCT_LOCALE_SIZE]) {
  char service_id[9] = {0};
  char locale_id[3] = {0};
  // strtok_r: Java threads may parse at the same time, and strtok's hidden
  // position would mix their texts.
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\n", &save)) {
    size_t len = strlen(line);
    if (strstr(line, "serviceId") != nullptr) {
      take_value(line, len, kServiceIdValueAt, service_id, 8);
    } else if (strstr(line, "localeId") != nullptr) {
      take_value(line, len, kLocaleIdValueAt, locale_id, 2);
    }
  }
  memset(out, 0, PRODUCT_LOCALE_SIZE);
  strcpy(out, service_id);
  strcat(out, locale_id);
}

jstring strCatProductLocale(JNIEnv* env, jobject /*unused*/, jobject assetManager) {
  // The load lock makes the first caller read the asset while racing callers
  // wait and then find the value stored.
  signlib_load_lock();
  jstring result = nullptr;
  if (signlib_state_is_set(&productLocalejs)) {
    result = signlib_state_set_once(env, &productLocalejs, nullptr);
  } else {
    char joined[PRODUCT_LOCALE_SIZE] = {0};
    char* text = read_asset(env, assetManager);
    if (text != nullptr) {
      product_locale_parse(text, joined);
      free(text);
    }
    jstring local = env->NewStringUTF(joined);
    if (local != nullptr) {
      result = signlib_state_set_once(env, &productLocalejs, local);
      env->DeleteLocalRef(local);
    }
  }
  signlib_load_unlock();
  return result;
}
