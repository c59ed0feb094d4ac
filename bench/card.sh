#!/usr/bin/env bash
# Card benchmark: joyvert-cli on an exFAT card (an image made with mkfs.exfat,
# on a loop device, mounted with exfat-fuse, as a flash cart's SD card is on
# Linux) against `cp -r` of the same tree onto the same card, several rounds.
#
#   bash bench/card.sh [--rounds N] [--files N] [--max-kib N] [--dir DIR]
#
# Each round times, in turn, `cp -r` of the tree from the host onto the card,
# joyvert-cli (backups on) and joyvert-cli --no-backup, each followed by a
# timed `sync`; joyvert runs on a copy of the tree put on the card (and
# synced) beforehand. Prints each round, the medians and the ratios of each
# command with its sync to `cp -r` with its sync. Needs root.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
files=400
max_kib=2048
dir="$root/build/card-bench"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --max-kib) max_kib=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--files N] [--max-kib N] [--dir DIR]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ] || ! command -v mount.exfat-fuse >/dev/null; then
  echo "needs root, /dev/fuse and exfat-fuse (scripts/setup installs it)" >&2
  exit 2
fi

. "$root/bench/find_cli.sh"

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
source_tree="$dir/source"
stamp="files=$files max=$max_kib seed=1"
if [ ! -f "$dir/source.stamp" ] || [ "$(cat "$dir/source.stamp")" != "$stamp" ]; then
  rm -rf "$source_tree" "$dir/source.stamp"
  python3 "$root/bench/make_rom_tree.py" "$source_tree" --files "$files" --max-size $((max_kib * 1024)) \
    --per-folder 50 --manifest "$dir/manifest.tsv"
  echo "$stamp" >"$dir/source.stamp"
fi

image="$dir/card.img"
mnt="$dir/mnt"
dev=
cleanup() {
  set +e
  mountpoint -q "$mnt" && { umount "$mnt" || umount -l "$mnt"; }
  [ -n "$dev" ] && for _ in 1 2 3 4 5 6 7 8 9 10; do losetup -d "$dev" 2>/dev/null && break; sleep 0.2; done
  rm -f "$image"
}
trap cleanup EXIT
size_mib=$(( $(du -sm "$source_tree" | cut -f1) * 4 + 256 ))
truncate -s "${size_mib}M" "$image"
mkfs.exfat "$image" >/dev/null
dev=$(losetup -f --show "$image")
mkdir -p "$mnt"
mount.exfat-fuse "$dev" "$mnt"

now() { date +%s.%N; }
timed() {
  local t0 t1 t2
  t0=$(now); "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; t1=$(now); sync; t2=$(now)
  t_cmd=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  t_sync=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
}
fresh() {
  rm -rf "$mnt/work" "$mnt/copy"
  cp -r "$source_tree" "$mnt/work"
  cat "$source_tree"/*/* >/dev/null
  sync
}

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); tree: $(du -sh "$source_tree" | cut -f1), $files files; card: exFAT ${size_mib} MiB through exfat-fuse"
results="$dir/results.tsv"
: >"$results"
printf '%-6s %-26s %9s %9s\n' round what command sync
for round in $(seq 1 "$rounds"); do
  cases=(copy backup nobackup)
  turn=$(( (round - 1) % 3 ))
  cases=("${cases[@]:turn}" "${cases[@]:0:turn}")
  for what in "${cases[@]}"; do
    fresh
    case $what in
      copy) timed cp -r "$source_tree" "$mnt/copy"; label="cp -r" ;;
      backup) timed "$cli" "$mnt/work"; label="joyvert-cli (backups)" ;;
      nobackup) timed "$cli" --no-backup "$mnt/work"; label="joyvert-cli --no-backup" ;;
    esac
    printf '%-6s %-26s %9s %9s\n' "$round" "$label" "$t_cmd" "$t_sync"
    printf '%s\t%s\t%s\n' "$what" "$t_cmd" "$t_sync" >>"$results"
  done
done
rm -rf "$mnt/work" "$mnt/copy"

echo "== Medians over $rounds round(s), and ratios to cp -r (each with its sync)"
python3 - "$results" <<'PY'
import statistics, sys
rows = [l.split("\t") for l in open(sys.argv[1]).read().split("\n") if l]
med = {w: statistics.median(float(r[1]) + float(r[2]) for r in rows if r[0] == w) for w in ("copy", "backup", "nobackup")}
for what, label in (("copy", "cp -r"), ("backup", "joyvert-cli (backups)"), ("nobackup", "joyvert-cli --no-backup")):
    print("%-26s %8.2f s %8.2fx" % (label, med[what], med[what] / med["copy"]))
PY
