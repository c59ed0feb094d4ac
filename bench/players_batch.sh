#!/usr/bin/env bash
# Batch benchmark of the two-player rewrite: joyvert-cli over a folder of
# synthetic ROMs with a realistic share of 68000 code (bench/code_image.h:
# routines, calls, loops, and a pad routine reading both pads through a base
# plus two), plain (swap, checksum, and the controller analysis every swap
# runs) against --both-players (the same plus the rewrites), each on a fresh
# copy, backups off, several rounds in turned order. Prints each round, the
# medians and the ratios, of the elapsed time and of the CPU time (which a
# busy machine disturbs less).
#
#   bash bench/players_batch.sh [--rounds N] [--files N] [--size BYTES] [--dir DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
files=100
size=$((4 << 20))
dir="$root/build/players-bench"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--files N] [--size BYTES] [--dir DIR]" >&2; exit 2 ;;
  esac
done

. "$root/bench/find_cli.sh"
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target analysis_bench >/dev/null
writer="$root/build/bench/bench/analysis_bench"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
trap 'rm -rf "$dir/work"' EXIT
stamp="files=$files size=$size"
if [ ! -f "$dir/source.stamp" ] || [ "$(cat "$dir/source.stamp")" != "$stamp" ]; then
  rm -rf "$dir/source"
  mkdir -p "$dir/source"
  "$writer" --write "$dir/source" "$files" "$size"
  echo "$stamp" >"$dir/source.stamp"
fi

now() { date +%s.%N; }
timed() {  # sets t (seconds) and c (CPU seconds, user + system)
  local t0 t1
  rm -rf "$dir/work"
  cp -r "$dir/source" "$dir/work"
  cat "$dir"/work/* >/dev/null
  sync
  t0=$(now)
  /usr/bin/time -f "%U %S" -o "$dir/cpu" "$cli" --no-backup "$@" "$dir/work" >/dev/null 2>"$dir/summary"
  t1=$(now)
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  c=$(awk '{ printf "%.3f", $1 + $2 }' "$dir/cpu")
}

# Every file must have been rewritten, or the comparison means nothing.
check() {
  grep -q "$files file(s) rewritten to keep both players" "$dir/summary" || { cat "$dir/summary" >&2; exit 1; }
}
plain=()
both=()
plaincpu=()
bothcpu=()
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    timed; tp=$t; cp=$c
    timed --both-players; tb=$t; cb=$c; check
  else
    timed --both-players; tb=$t; cb=$c; check
    timed; tp=$t; cp=$c
  fi
  plaincpu+=("$cp")
  bothcpu+=("$cb")
  plain+=("$tp")
  both+=("$tb")
  echo "round $r: plain ${tp}s (CPU ${cp}s), --both-players ${tb}s (CPU ${cb}s)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mp=$(median "${plain[@]}")
mb=$(median "${both[@]}")
echo "median of $rounds: plain ${mp}s, --both-players ${mb}s, ratio $(awk -v a="$mb" -v b="$mp" 'BEGIN { printf "%.2f", a / b }') ($files files of $size bytes)"
mpc=$(median "${plaincpu[@]}")
mbc=$(median "${bothcpu[@]}")
echo "CPU, median of $rounds: plain ${mpc}s, --both-players ${mbc}s, ratio $(awk -v a="$mbc" -v b="$mpc" 'BEGIN { printf "%.2f", a / b }')"
