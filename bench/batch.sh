#!/usr/bin/env bash
# Batch benchmark: joyvert-cli over a tree of 1,000 synthetic ROMs (256 KiB to
# 4 MiB; a third needing nothing, a tenth not ROMs), with backups off and on,
# against `cp -r` of the same tree, in the same run, several rounds.
#
#   bash bench/batch.sh [--rounds N] [--files N] [--max-kib N] [--per-folder N] [--dir DIR] [--keep]
#                       [--busy COMMAND] [--before CLI]
#
# First a traced run checks what happens to each file (needs strace): files
# needing nothing are never written, non-ROMs are read only in part, each file
# to patch is replaced once. Then each round times, in turn, `cp -r` of the
# tree, joyvert-cli --no-backup and joyvert-cli (backups on), each on a fresh
# copy of the tree, from a warm page cache, after a sync. The `sync` that
# follows each command is timed apart: cp leaves its data in the page cache
# while joyvert-cli flushes each file it replaces before renaming it.
# Prints each round and the medians, with the ratios to the copy; the last
# column (each command with its sync, against `cp -r` with its sync) is the
# one that compares like with like: both have reached the disk.
# Each row shows the load average (1 minute) when it was measured. --busy
# runs COMMAND over and over in the background while the timings run (say, a
# parallel build), to measure the machine as it is when it is also busy.
# --before CLI times another joyvert-cli (say, a build of the commit before a
# change) in the same rounds, both ways, so that the two compare on the same
# machine at the same moments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
files=1000
max_kib=4096
per_folder=100
dir="$root/build/batch-bench"
keep=0
busy=
before=
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --max-kib) max_kib=$2; shift 2 ;;
    --per-folder) per_folder=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --busy) busy=$2; shift 2 ;;
    --before) before=$(cd "$(dirname "$2")" && pwd)/$(basename "$2"); shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--files N] [--max-kib N] [--per-folder N] [--dir DIR] [--keep] [--busy COMMAND] [--before CLI]" >&2; exit 2 ;;
  esac
done

. "$root/bench/find_cli.sh"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
source_tree="$dir/source"
stamp="files=$files max=$max_kib per-folder=$per_folder seed=1"
if [ ! -f "$dir/source.stamp" ] || [ "$(cat "$dir/source.stamp")" != "$stamp" ]; then
  rm -rf "$source_tree" "$dir/source.stamp"
  echo "Building the tree of $files files in $source_tree ..."
  python3 "$root/bench/make_rom_tree.py" "$source_tree" --files "$files" --max-size $((max_kib * 1024)) \
    --per-folder "$per_folder" --manifest "$dir/manifest.tsv"
  echo "$stamp" >"$dir/source.stamp"
fi
busy_pid=
stop_busy() {
  if [ -n "$busy_pid" ]; then
    kill -- -"$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
    busy_pid=
  fi
}
cleanup() {
  stop_busy
  if [ "$keep" = 0 ]; then rm -rf "$dir/work" "$dir/copy"; fi
}
trap cleanup EXIT

fresh_work() {
  rm -rf "$dir/work" "$dir/copy"
  cp -r "$source_tree" "$dir/work"
  # Settle: read the tree into the page cache and write everything out.
  cat "$dir"/work/*/* >/dev/null
  sync
  sleep 1
}

now() { date +%s.%N; }

# Runs a command with timing; sets t_cmd and t_sync (seconds).
timed() {
  local t0 t1 t2
  t0=$(now)
  "$@"
  t1=$(now)
  sync
  t2=$(now)
  t_cmd=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  t_sync=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
}

expected=$(awk -F'\t' '{ n[$1]++ } END { printf "%d file(s): %d patched, %d unchanged, %d skipped, 0 error(s)", NR, n["patch"], n["clean"], n["notrom"] }' "$dir/manifest.tsv")
run_cli() {
  local summary program=$cli
  if [ "${1:-}" = --program ]; then program=$2; shift 2; fi
  # The totals line; notes on what the analysis could not tell may follow it.
  summary=$("$program" "$@" "$dir/work" 2>&1 >/dev/null | grep -E '[0-9]+ file\(s\): ' | tail -n 1 || true)
  case $summary in
    *"$expected") ;;
    *) echo "unexpected outcome: ${summary:-no totals line} (expected $expected)" >&2; exit 1 ;;
  esac
}

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); tree: $(du -sh "$source_tree" | cut -f1)"

if command -v strace >/dev/null; then
  echo "== What each file goes through (traced run, backups off)"
  fresh_work
  strace -f -qq -y -o "$dir/trace.txt" -e trace=read,pread64,write,pwrite64,rename,renameat,renameat2,link,linkat \
    "$cli" --no-backup "$dir/work" >/dev/null 2>&1
  python3 "$root/bench/check_io.py" "$dir/trace.txt" "$dir/manifest.tsv" "$dir/work"
  rm -f "$dir/trace.txt"
else
  echo "strace not installed: the I/O checks are skipped"
fi

results="$dir/results.tsv"
: >"$results"
if [ -n "$busy" ]; then
  # Its own process group, so that all of it stops with the timings.
  set -m
  ( while :; do bash -c "$busy" >/dev/null 2>&1 || sleep 1; done ) &
  busy_pid=$!
  set +m
  echo "Busy meanwhile: $busy"
  sleep 20  # let the load build up
fi
echo "== Timings, seconds (command, then the sync after it)"
printf '%-6s %-24s %9s %9s %6s\n' round what command sync load
for round in $(seq 1 "$rounds"); do
  # The order turns each round so that no case always comes first.
  cases=(copy nobackup backup)
  if [ -n "$before" ]; then cases+=(nobackup-before backup-before); fi
  turn=$(( (round - 1) % ${#cases[@]} ))
  cases=("${cases[@]:turn}" "${cases[@]:0:turn}")
  for what in "${cases[@]}"; do
    fresh_work
    case $what in
      copy) timed cp -r "$dir/work" "$dir/copy"; label="cp -r" ;;
      nobackup) timed run_cli --no-backup; label="joyvert-cli --no-backup" ;;
      backup) timed run_cli; label="joyvert-cli (backups)" ;;
      nobackup-before) timed run_cli --program "$before" --no-backup; label="before: --no-backup" ;;
      backup-before) timed run_cli --program "$before"; label="before: (backups)" ;;
    esac
    load=$(cut -d' ' -f1 /proc/loadavg)
    printf '%-6s %-24s %9s %9s %6s\n' "$round" "$label" "$t_cmd" "$t_sync" "$load"
    printf '%s\t%s\t%s\t%s\n' "$what" "$t_cmd" "$t_sync" "$load" >>"$results"
  done
done
stop_busy

echo "== Medians over $rounds round(s), and ratios to cp -r"
python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
med = {}
whats = [w for w in ("copy", "nobackup", "backup", "nobackup-before", "backup-before") if any(r[0] == w for r in rows)]
for what in whats:
    cmd = [float(r[1]) for r in rows if r[0] == what]
    both = [float(r[1]) + float(r[2]) for r in rows if r[0] == what]
    med[what] = (statistics.median(cmd), statistics.median(both))
print("%-24s %10s %10s %14s %14s" % ("", "command s", "+ sync s", "x cp -r", "x cp -r + sync"))
labels = {"copy": "cp -r", "nobackup": "joyvert-cli --no-backup", "backup": "joyvert-cli (backups)",
          "nobackup-before": "before: --no-backup", "backup-before": "before: (backups)"}
for what in whats:
    label = labels[what]
    c, b = med[what]
    print("%-24s %10.2f %10.2f %14.2f %14.2f" % (label, c, b, c / med["copy"][0], b / med["copy"][1]))
loads = [float(r[3]) for r in rows]
print("load average (1 minute) during the timings: %.1f to %.1f" % (min(loads), max(loads)))
EOF
