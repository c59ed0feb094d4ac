#!/usr/bin/env bash
# Peak memory of a folder batch: it must not grow with the number of files and
# must stay within the largest file plus a small constant.
#
#   bash bench/memory.sh [--dir DIR] [--large MiB] [--keep]
#
# Runs joyvert-cli (backups off, then on) under /usr/bin/time -v over three
# trees of small ROMs (4 to 32 KiB, a third needing nothing, a tenth not
# ROMs): 100 files, 10,000 files, and the 10,000 plus one large ROM to patch
# (32 MiB unless told). Prints the maximum resident set size of each run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/memory-bench"
large_mib=32
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --dir) dir=$2; shift 2 ;;
    --large) large_mib=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--dir DIR] [--large MiB] [--keep]" >&2; exit 2 ;;
  esac
done

. "$root/bench/find_cli.sh"
if [ ! -x /usr/bin/time ]; then
  echo "/usr/bin/time is needed (Debian package: time)" >&2
  exit 2
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ "$keep" = 1 ] || trap 'rm -rf "$dir/work"' EXIT

make_tree() {  # name, files, extra bytes
  local stamp="files=$2 extra=$3"
  if [ ! -f "$dir/$1.stamp" ] || [ "$(cat "$dir/$1.stamp")" != "$stamp" ]; then
    rm -rf "${dir:?}/$1"
    python3 "$root/bench/make_rom_tree.py" "$dir/$1" --files "$2" --min-size 4096 --max-size 32768 \
      --extra-file "$3" --seed 2 >/dev/null
    echo "$stamp" >"$dir/$1.stamp"
  fi
}

large=$((large_mib << 20))
make_tree files100 100 0
make_tree files10000 10000 0
make_tree files10000large 10000 "$large"

peak_kib() {  # tree, cli options...
  local tree=$1
  shift
  rm -rf "$dir/work"
  cp -r "$dir/$tree" "$dir/work"
  /usr/bin/time -v -o "$dir/time.txt" "$cli" "$@" "$dir/work" >/dev/null 2>"$dir/summary.txt" || true
  if ! grep -q ' 0 error(s)$' "$dir/summary.txt"; then
    echo "unexpected outcome on $tree: $(tail -n 1 "$dir/summary.txt")" >&2
    exit 1
  fi
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$dir/time.txt"
}

printf '%-36s %16s %16s\n' "tree" "backups off KiB" "backups on KiB"
declare -A peak
for tree in files100 files10000 files10000large; do
  off=$(peak_kib "$tree" --no-backup)
  on=$(peak_kib "$tree")
  peak[$tree.off]=$off
  peak[$tree.on]=$on
  case $tree in
    files100) label="100 small files" ;;
    files10000) label="10,000 small files" ;;
    files10000large) label="10,000 small + one ${large_mib} MiB ROM" ;;
  esac
  printf '%-36s %16s %16s\n' "$label" "$off" "$on"
done
for mode in off on; do
  growth=$(( ${peak[files10000.$mode]} - ${peak[files100.$mode]} ))
  beyond=$(( ${peak[files10000large.$mode]} - (large >> 10) ))
  echo "backups $mode: 10,000 files peak ${growth} KiB above 100 files;" \
    "with the ${large_mib} MiB file, the peak is the file plus ${beyond} KiB"
done
