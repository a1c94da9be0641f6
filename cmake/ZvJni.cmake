# The JDK the signing library is built and tested with. jni.h is the same on
# every architecture apart from jni_md.h, whose Linux form also fits 32-bit
# ARM, so the cross build uses the host JDK's headers as well. On Android the
# NDK's sysroot provides jni.h and nothing here is needed.

if(DEFINED ENV{JAVA_HOME} AND EXISTS "$ENV{JAVA_HOME}/include/jni.h")
  set(zv_java_home_default "$ENV{JAVA_HOME}")
else()
  set(zv_java_home_default /usr/lib/jvm/java-17-openjdk-amd64)
endif()
set(ZV_JAVA_HOME "${zv_java_home_default}" CACHE PATH "JDK for jni.h and the JVM tests")

# Searched outside CMAKE_FIND_ROOT_PATH: the cross sysroot has no JDK.
find_path(ZV_JNI_INCLUDE_DIR jni.h HINTS "${ZV_JAVA_HOME}/include"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_path(ZV_JNI_MD_INCLUDE_DIR jni_md.h HINTS "${ZV_JAVA_HOME}/include/linux"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZV_JNI_INCLUDE_DIR OR NOT ZV_JNI_MD_INCLUDE_DIR)
  message(FATAL_ERROR "jni.h not found under ZV_JAVA_HOME=${ZV_JAVA_HOME}; set ZV_JAVA_HOME to a JDK")
endif()

add_library(zv_jni INTERFACE)
target_include_directories(zv_jni SYSTEM INTERFACE ${ZV_JNI_INCLUDE_DIR} ${ZV_JNI_MD_INCLUDE_DIR})
