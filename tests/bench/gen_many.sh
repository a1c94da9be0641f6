#!/bin/sh
# Writes the C source of a library of 20,000 small functions to $1: a
# symbol table large enough that a lookup's cost shows.
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "int zv_many_%05d(int x) { return x * %d + 1; }\n", i, i + 3 }' >"$1"
