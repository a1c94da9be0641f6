#!/bin/sh
# make_mini_debuginfo.sh TOOL_PREFIX LIB
# Strips the arm64 library LIB in place and gives it a .gnu_debugdata
# section: an XZ-compressed ELF holding the symbols of the functions that
# .dynsym lacks and the .debug_frame call-frame data, the way distributions
# ship mini debug info. The stripped library keeps no call-frame data of its
# own. TOOL_PREFIX names the cross binutils (aarch64-linux-gnu-).
set -eu
tools=$1
lib=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"${tools}nm" -D "$lib" --format=posix --defined-only | awk '{ print $1 }' | sort > "$work/dynsyms"
"${tools}nm" "$lib" --format=posix --defined-only | awk '$2 == "T" || $2 == "t" { print $1 }' | sort > "$work/funcsyms"
comm -13 "$work/dynsyms" "$work/funcsyms" > "$work/keep_symbols"
"${tools}objcopy" --only-keep-debug "$lib" "$work/debug"
"${tools}objcopy" -S --remove-section .gdb_index --remove-section .comment \
  --keep-section .debug_frame --keep-symbols="$work/keep_symbols" \
  "$work/debug" "$work/mini_debuginfo"
xz -f "$work/mini_debuginfo"
"${tools}objcopy" --strip-all --remove-section .comment --remove-section .eh_frame \
  --remove-section .eh_frame_hdr --remove-section .debug_frame \
  --add-section .gnu_debugdata="$work/mini_debuginfo.xz" "$lib" "$work/stripped"
cp "$work/stripped" "$lib"
