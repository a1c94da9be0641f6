// libzvbaseheader: request nonces and request signatures for the kit's Java
// class com.zorvat.sdk.base.ndklibrary.ZVBaseJniHeaderLIbrary. Everything
// declared here is exported by name; nothing else in the library is.
//
// Thread safety: every function may be called from any Java thread. The three
// reference variables are only read or replaced under the library's lock (see
// signlib_state.h); code outside the library should treat them as read-only.
#ifndef ZV_SIGNLIB_ZVBASEHEADER_H
#define ZV_SIGNLIB_ZVBASEHEADER_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 16 digits of the signature's hex form: entry i is written for the
// 4-bit value i. Set at build time (CMake cache variable ZV_HEXCODE); it must
// match the table of whoever checks the signatures. No terminator.
JNIEXPORT extern const char HexCode[16];

// JNI global references, or null while unset. productLocalejs (service id
// followed by locale id) and sdkVerSion (the first kit version passed to
// getNonce) are set once and live until the process ends; requestNonce is
// the last nonce handed out and is replaced (the old reference released) by
// every getNonce.
JNIEXPORT extern jstring productLocalejs;
JNIEXPORT extern jstring sdkVerSion;
JNIEXPORT extern jstring requestNonce;

// Logs the banner "[ZVBaseJni]  Version 1.0.0 " (tag "JNILog", error
// priority), loads the product locale from the asset "zvgame.cfg" of
// `assetManager` unless it is loaded already, and returns a new empty string.
JNIEXPORT jstring JNICALL Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_jniInit(
    JNIEnv* env, jobject unused, jobject assetManager);

// Stores `version` in sdkVerSion if none is stored yet, makes a new nonce,
// stores it in requestNonce and returns it (a local reference to the same
// string). Null only on a Java exception such as OutOfMemoryError, which is
// then left pending.
JNIEXPORT jstring JNICALL Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_getNonce(
    JNIEnv* env, jobject unused, jstring version);

// The signature of "<product locale>|<kit version>|<minutes>|<nonce>", where
// minutes is timeMillis / 60000 truncated toward zero; the text is cut to
// its first 199 bytes. Loads the product locale first when it is missing.
// Returns the empty string, with no Java exception pending, when no nonce or
// version has been stored yet (no getNonce before) or the digest could not
// be computed (a MessageDigest call threw: the exception is cleared).
JNIEXPORT jstring JNICALL Java_com_zorvat_sdk_base_ndklibrary_ZVBaseJniHeaderLIbrary_getReqSign(
    JNIEnv* env, jobject unused, jobject assetManager, jlong timeMillis);

// Returns productLocalejs, loading it first from "zvgame.cfg" when it is
// still null (the asset is read at most once per process, even when threads
// race; a missing or unreadable asset gives the empty string). The reference
// belongs to the library: do not delete it. Null only on a Java exception
// (out of memory), left pending.
JNIEXPORT jstring strCatProductLocale(JNIEnv* env, jobject unused, jobject assetManager);

// A new nonce: 32 characters drawn with arc4random from the library's
// 62-character alphabet (a local reference; null on out of memory).
JNIEXPORT jstring getNonceKey(JNIEnv* env);

// The MD5 digest of the bytes of `text` (without terminator), computed by
// java.security.MessageDigest and written with HexCode, high nibble first: a
// local reference to 32 characters. Returns null when `text` is null or a
// JNI or MessageDigest call failed; any Java exception raised on the way is
// cleared, so none is pending on return.
JNIEXPORT jstring getMd5Data(JNIEnv* env, jobject unused, const char* text);

// Reads the time of day with gettimeofday and returns that call's result
// (0); the time itself is not kept.
JNIEXPORT int getCurrentTime(void);

#ifdef __cplusplus
}
#endif

#endif
