// Linux stand-in for the NDK's bridge from the Java asset manager to the
// native one. The Java side is the test double android.content.res.AssetManager,
// whose String field "mAssetDir" names the directory holding the assets.
#ifndef ZV_PLATFORM_ANDROID_ASSET_MANAGER_JNI_H
#define ZV_PLATFORM_ANDROID_ASSET_MANAGER_JNI_H

#include <android/asset_manager.h>
#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns the native manager for a Java AssetManager, or null when the
// object is null or names no directory (a lookup failure leaves no pending
// Java exception). The manager stays valid until the process exits, like the
// one an Android AssetManager owns for its whole life; the same directory
// always gives the same manager, so repeated calls allocate nothing new.
AAssetManager* AAssetManager_fromJava(JNIEnv* env, jobject assetManager);

#ifdef __cplusplus
}
#endif

#endif
