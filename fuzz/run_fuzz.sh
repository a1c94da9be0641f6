#!/bin/sh
# Runs the fuzz target for a bounded time over a fresh corpus made from the
# hand-made tables and ELF files (one seed per function address, found by
# nm). Fails on a crash, a sanitizer report or an input that runs over 10 s.
#   run_fuzz.sh FUZZER MAKE_SEEDS WORKDIR SECONDS FILE_OR_DIR...
set -eu
fuzzer=$1 make_seeds=$2 work=$3 seconds=$4
shift 4

rm -rf "$work"
mkdir -p "$work/corpus" "$work/seeds"
"$make_seeds" "$work/seeds"

add_image() {
  # Up to six function addresses spread over the file, each plus one (inside
  # the function).
  addrs=$( (nm --defined-only "$1" 2>/dev/null; nm -D --defined-only "$1" 2>/dev/null) |
    awk '$2 ~ /^[Tt]$/ { print $1 }' | sort -u)
  n=$(echo "$addrs" | grep -c . || true)
  step=$(( (n + 5) / 6 ))
  [ "$step" -gt 0 ] || step=1
  pcs=$(echo "$addrs" | awk -v step="$step" 'NF && (NR - 1) % step == 0' |
    while read -r a; do printf '0x%x\n' $((0x$a + 1)); done)
  [ -n "$pcs" ] || pcs=0x1000
  # shellcheck disable=SC2086
  "$make_seeds" "$work/seeds" "$1" $pcs
}

for source in "$@"; do
  if [ -d "$source" ]; then
    for f in "$source"/*.so "$source"/*.so.*; do
      [ -f "$f" ] && add_image "$f"
    done
  elif [ -f "$source" ]; then
    add_image "$source"
  fi
done
echo "seeds: $(ls "$work/seeds" | wc -l)"

# New inputs go to the first directory; a crash leaves its input in $work.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=262144 -rss_limit_mb=2048 \
  -seed="${ZV_FUZZ_SEED:-1}" -print_final_stats=1 -artifact_prefix="$work/" \
  "$work/corpus" "$work/seeds"
