#!/bin/sh
# Runs one fuzz target over outside input for a bounded time from its seed
# directory (made by zv_fuzz_input_seeds). Fails on a crash, a sanitizer
# report, an input that runs over 10 s or a process that passes 2 GB.
#   run_target.sh FUZZER MAKE_SEEDS TARGET WORKDIR SECONDS MAX_LEN
set -eu
fuzzer=$1 make_seeds=$2 target=$3 work=$4 seconds=$5 max_len=$6

rm -rf "$work"
mkdir -p "$work/corpus" "$work/seeds"
"$make_seeds" "$work/seeds"
echo "seeds: $(ls "$work/seeds/$target" | wc -l)"

exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" -rss_limit_mb=2048 \
  -seed="${ZV_FUZZ_SEED:-1}" -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/corpus" "$work/seeds/$target"
