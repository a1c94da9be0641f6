# 64-bit ARM Linux (arm64-v8a). As for 32-bit ARM, clang targets it with
# Debian's arm64 cross libraries (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross) and links with lld: Debian's gcc cross
# compiler cannot be installed beside gcc-multilib. liblzma and googletest
# come from the scratch sysroot scripts/arm64-deps prepares (ZV_ARM64_DEPS,
# build/arm64-deps/sysroot by default); liblzma is linked statically, so
# that the programs run under qemu-user with the cross libraries alone.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZV_ARM64_TRIPLE aarch64-linux-gnu)
set(ZV_ARM64_SYSROOT /usr/${ZV_ARM64_TRIPLE})
if(NOT ZV_ARM64_DEPS)
  get_filename_component(ZV_ARM64_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-deps/sysroot" ABSOLUTE)
endif()
# try_compile projects read this file again and see only these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZV_ARM64_DEPS)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZV_ARM64_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZV_ARM64_TRIPLE})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_FIND_ROOT_PATH ${ZV_ARM64_SYSROOT} ${ZV_ARM64_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LIBLZMA_INCLUDE_DIR ${ZV_ARM64_DEPS}/usr/include CACHE PATH "liblzma headers (arm64)")
set(LIBLZMA_LIBRARY ${ZV_ARM64_DEPS}/usr/lib/${ZV_ARM64_TRIPLE}/liblzma.a
    CACHE FILEPATH "liblzma (arm64, static)")

# Test programs (and gtest's discovery of their tests) run under qemu-user
# with the cross libraries as the guest's root for the dynamic loader.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;${ZV_ARM64_SYSROOT})
