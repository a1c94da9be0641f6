#include "signlib/signlib_state.h"

#include "signlib/zvbaseheader.h"

#include <pthread.h>

jstring productLocalejs = nullptr;
jstring sdkVerSion = nullptr;
jstring requestNonce = nullptr;

namespace {

// Only JNI reference calls run under this lock; they do not wait for Java
// code, so a thread blocked here cannot hold up one that holds it.
pthread_mutex_t g_ref_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_load_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

jstring signlib_state_get(JNIEnv* env, jstring* slot) {
  pthread_mutex_lock(&g_ref_lock);
  jstring local = *slot != nullptr ? static_cast<jstring>(env->NewLocalRef(*slot)) : nullptr;
  pthread_mutex_unlock(&g_ref_lock);
  return local;
}

bool signlib_state_is_set(jstring* slot) {
  pthread_mutex_lock(&g_ref_lock);
  bool set = *slot != nullptr;
  pthread_mutex_unlock(&g_ref_lock);
  return set;
}

jstring signlib_state_set_once(JNIEnv* env, jstring* slot, jstring value) {
  if (value == nullptr) {
    pthread_mutex_lock(&g_ref_lock);
    jstring cur = *slot;
    pthread_mutex_unlock(&g_ref_lock);
    return cur;
  }
  // The global reference is made outside the lock; a thread that lost the
  // race releases its own copy.
  jstring global = static_cast<jstring>(env->NewGlobalRef(value));
  pthread_mutex_lock(&g_ref_lock);
  jstring cur = *slot;
  bool stored = cur == nullptr && global != nullptr;
  if (stored) *slot = cur = global;
  pthread_mutex_unlock(&g_ref_lock);
  if (!stored && global != nullptr) env->DeleteGlobalRef(global);
  return cur;
}

void signlib_state_replace(JNIEnv* env, jstring* slot, jstring value) {
  if (value == nullptr) return;
  jstring global = static_cast<jstring>(env->NewGlobalRef(value));
  if (global == nullptr) return;
  pthread_mutex_lock(&g_ref_lock);
  jstring old = *slot;
  *slot = global;
  pthread_mutex_unlock(&g_ref_lock);
  if (old != nullptr) env->DeleteGlobalRef(old);
}

void signlib_load_lock() { pthread_mutex_lock(&g_load_lock); }

void signlib_load_unlock() { pthread_mutex_unlock(&g_load_lock); }
