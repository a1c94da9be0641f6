// The NDK asset manager on Linux: a manager is a directory named by the Java
// AssetManager double, an asset a regular file read through a descriptor.
#include <android/asset_manager.h>
#include <android/asset_manager_jni.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct AAssetManager {
  AAssetManager* next;
  char dir[1];  // NUL-terminated path, allocated to its full length
};

struct AAsset {
  int fd;
  off_t length;
};

namespace {

// Managers are interned by directory and never freed: Java callers may hold
// on to them for the life of the process, and the list only grows by the
// number of distinct directories the app uses.
pthread_mutex_t g_managers_lock = PTHREAD_MUTEX_INITIALIZER;
AAssetManager* g_managers = nullptr;

AAssetManager* intern_manager(const char* dir) {
  pthread_mutex_lock(&g_managers_lock);
  AAssetManager* m = g_managers;
  while (m != nullptr && strcmp(m->dir, dir) != 0) m = m->next;
  if (m == nullptr) {
    size_t len = strlen(dir);
    m = static_cast<AAssetManager*>(malloc(sizeof(AAssetManager) + len));
    if (m != nullptr) {
      memcpy(m->dir, dir, len + 1);
      m->next = g_managers;
      g_managers = m;
    }
  }
  pthread_mutex_unlock(&g_managers_lock);
  return m;
}

// Asset names are relative to the asset directory, as on the device, where
// nothing outside the package's assets can be reached.
bool asset_name_ok(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '/') return false;
  for (const char* p = name; *p != '\0';) {
    const char* end = strchr(p, '/');
    size_t n = end != nullptr ? (size_t)(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    p += n;
    if (*p == '/') p++;
  }
  return true;
}

}  // namespace

extern "C" AAssetManager* AAssetManager_fromJava(JNIEnv* env, jobject assetManager) {
  if (env == nullptr || assetManager == nullptr) return nullptr;
  jclass cls = env->GetObjectClass(assetManager);
  jfieldID field = env->GetFieldID(cls, "mAssetDir", "Ljava/lang/String;");
  env->DeleteLocalRef(cls);
  if (field == nullptr) {
    // NoSuchFieldError: an object that is not our double names no directory.
    env->ExceptionClear();
    return nullptr;
  }
  jstring dir = static_cast<jstring>(env->GetObjectField(assetManager, field));
  if (dir == nullptr) return nullptr;
  AAssetManager* m = nullptr;
  const char* text = env->GetStringUTFChars(dir, nullptr);
  if (text != nullptr) {
    m = intern_manager(text);
    env->ReleaseStringUTFChars(dir, text);
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(dir);
  return m;
}

extern "C" AAsset* AAssetManager_open(AAssetManager* mgr, const char* filename, int /*mode*/) {
  if (mgr == nullptr || !asset_name_ok(filename)) return nullptr;
  size_t dlen = strlen(mgr->dir);
  size_t flen = strlen(filename);
  char* path = static_cast<char*>(malloc(dlen + flen + 2));
  if (path == nullptr) return nullptr;
  memcpy(path, mgr->dir, dlen);
  path[dlen] = '/';
  memcpy(path + dlen + 1, filename, flen + 1);
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  free(path);
  if (fd < 0) return nullptr;
  struct stat st;
  AAsset* asset = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    asset = static_cast<AAsset*>(malloc(sizeof(AAsset)));
  }
  if (asset == nullptr) {
    close(fd);
    return nullptr;
  }
  asset->fd = fd;
  asset->length = st.st_size;
  return asset;
}

extern "C" int AAsset_read(AAsset* asset, void* buf, size_t count) {
  if (asset == nullptr || (buf == nullptr && count > 0)) return -1;
  // The result is an int, so one call never reports more than INT_MAX bytes.
  if (count > 0x7fffffff) count = 0x7fffffff;
  ssize_t n;
  do {
    n = read(asset->fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : (int)n;
}

extern "C" off_t AAsset_getLength(AAsset* asset) {
  return asset != nullptr ? asset->length : -1;
}

extern "C" void AAsset_close(AAsset* asset) {
  if (asset == nullptr) return;
  close(asset->fd);
  free(asset);
}
