// The dumper's diagnostics: the Android log, tag "zvcrash_dumper". Process
// and thread failures at error priority, unwinding and ELF oddities at
// warning priority. Never standard output.
#ifndef ZV_COMMON_LOG_H
#define ZV_COMMON_LOG_H

#include <android/log.h>

#define ZV_LOG_TAG "zvcrash_dumper"
#define ZV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, ZV_LOG_TAG, __VA_ARGS__)
#define ZV_LOGW(...) __android_log_print(ANDROID_LOG_WARN, ZV_LOG_TAG, __VA_ARGS__)

#endif
