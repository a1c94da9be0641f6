# Project-wide compile settings and the test helpers every tests/<area>/
# directory uses.

# The dumper serves the ABI its toolchain builds for: i386 under
# cmake/i386-linux.cmake, x86_64 with the host compiler. Test programs
# written in i386 assembly or reading the i386 register layout build only
# where this is on.
include(CheckCSourceCompiles)
check_c_source_compiles("#ifndef __i386__\n#error not i386\n#endif\nint main(void) { return 0; }"
                        ZV_TARGET_I386)

set(ZV_WARNINGS -Wall -Wextra)
# Off for users, whose compilers may warn about things ours do not; on in
# every build scripts/test makes, so that the clean build stays clean.
if(ZV_WERROR)
  list(APPEND ZV_WARNINGS -Werror)
endif()

# Programs are position-independent executables, as the platform requires:
# CMake adds the compile and link flags once the linker is known to take
# them (policy CMP0083, set by the minimum version).
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE zv_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(FATAL_ERROR "The C++ toolchain cannot link position-independent executables:\n${zv_pie_output}")
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(ZV_SANITIZE)
  set(ZV_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
  add_compile_options(${ZV_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage for libFuzzer in everything the fuzz targets link; the targets
# themselves add -fsanitize=fuzzer for the fuzzer's main.
if(ZV_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# zv_target_defaults(target): the project's warnings (position independence
# comes with CMAKE_POSITION_INDEPENDENT_CODE for every target).
function(zv_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZV_WARNINGS})
endfunction()

if(ZV_BUILD_TESTS AND ZV_BUILD_DUMPER AND NOT ANDROID)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# zv_add_unit_test(name SOURCES a.cpp ... [LIBS lib ...])
# A GoogleTest binary linked against the dumper's code and tests/support;
# built in the normal and the sanitizer builds.
function(zv_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE zv_dumper_core zv_unit_support ${ARG_LIBS} GTest::gtest
                        GTest::gtest_main)
  # The dumper keeps what it allocates until it exits, by design, so leak
  # reports would only restate that; AddressSanitizer and UBSan still run.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endfunction()

# zv_add_e2e_test(name SOURCES a.cpp ... [LIBS lib ...] [DEPENDS target ...])
# A GoogleTest binary that drives real processes (the example app, the
# dumper); only in the normal build, since it runs the real executables.
function(zv_add_e2e_test name)
  if(NOT ZV_BUILD_E2E_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE zv_dumper_core zv_e2e_support ${ARG_LIBS}
                        GTest::gtest GTest::gtest_main)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 120)
endfunction()
