#!/bin/sh
# make_mini_debuginfo.sh LIB
# Strips LIB in place and gives it a .gnu_debugdata section: an XZ-compressed
# ELF holding the symbols of the functions that .dynsym lacks and the
# .debug_frame call-frame data, the way distributions ship mini debug info.
# The stripped library keeps no call-frame data of its own. The unstripped
# input is kept as LIB.full for debugging.
set -eu
lib=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$lib" "$lib.full"
nm -D "$lib" --format=posix --defined-only | awk '{ print $1 }' | sort > "$work/dynsyms"
nm "$lib" --format=posix --defined-only | awk '$2 == "T" || $2 == "t" { print $1 }' | sort > "$work/funcsyms"
comm -13 "$work/dynsyms" "$work/funcsyms" > "$work/keep_symbols"
objcopy --only-keep-debug "$lib" "$work/debug"
objcopy -S --remove-section .gdb_index --remove-section .comment \
  --keep-section .debug_frame --keep-symbols="$work/keep_symbols" \
  "$work/debug" "$work/mini_debuginfo"
xz -f "$work/mini_debuginfo"
objcopy --strip-all --remove-section .comment --remove-section .eh_frame \
  --remove-section .eh_frame_hdr --remove-section .debug_frame \
  --add-section .gnu_debugdata="$work/mini_debuginfo.xz" "$lib" "$work/stripped"
cp "$work/stripped" "$lib"
