# i386 Linux through clang (-m32 on the x86_64 host), with Debian's i386
# multilib libraries: the fuzz build, since libFuzzer is clang's.
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
