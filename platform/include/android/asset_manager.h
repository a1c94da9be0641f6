// Linux stand-in for the Android NDK asset manager: our own declarations of
// the functions the signing library calls, with their documented behaviour.
// On Linux an asset manager is a directory, and an asset a regular file in
// it (implemented in platform/linux/asset_manager.cpp).
#ifndef ZV_PLATFORM_ANDROID_ASSET_MANAGER_H
#define ZV_PLATFORM_ANDROID_ASSET_MANAGER_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AAssetManager AAssetManager;
typedef struct AAsset AAsset;

// Access modes of AAssetManager_open; the stand-in reads every asset the same
// way, so they are accepted and ignored.
enum {
  AASSET_MODE_UNKNOWN = 0,
  AASSET_MODE_RANDOM = 1,
  AASSET_MODE_STREAMING = 2,
  AASSET_MODE_BUFFER = 3,
};

// Opens the asset `filename` (a relative name inside the manager's
// directory; absolute names and ".." components are refused). Returns null
// when the manager is null or the asset does not exist, is not a regular
// file or cannot be read. Close the asset with AAsset_close.
AAsset* AAssetManager_open(AAssetManager* mgr, const char* filename, int mode);

// Copies up to `count` bytes from the current position into `buf` and
// advances. Returns the number of bytes copied, 0 at the end of the asset,
// or a negative value on an error.
int AAsset_read(AAsset* asset, void* buf, size_t count);

// The total length of the asset in bytes (independent of the position).
off_t AAsset_getLength(AAsset* asset);

// Releases the asset; null is accepted.
void AAsset_close(AAsset* asset);

#ifdef __cplusplus
}
#endif

#endif
