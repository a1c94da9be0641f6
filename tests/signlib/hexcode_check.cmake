# cmake -DTABLE=... -P hexcode_check.cmake: runs the build's digit-table check
# on TABLE and prints the character codes it would compile in.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ZvHexCode.cmake)
zv_hexcode_bytes("${TABLE}" bytes)
message(STATUS "codes: ${bytes}")
