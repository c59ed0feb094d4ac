#!/usr/bin/env bash
# Time of joyvert-cli --verify: our test cartridges played in MAME before and
# after the plain swap (four input scripts each, --frames per script), first
# with an empty cache, then again with the cache that run filled. Prints each
# run's lines, its elapsed and CPU time (MAME's included), the load, and how
# many of the scripts were played (the others repeat a run the game could not
# tell from theirs): a count that does not depend on how busy the machine is.
#
#   bash bench/verify_batch.sh [--frames N] [--dir DIR]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
frames=1800
dir="$root/build/verify-bench"
while [ $# -gt 0 ]; do
  case $1 in
    --frames) frames=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: $0 [--frames N] [--dir DIR]" >&2; exit 2 ;;
  esac
done

. "$root/bench/find_cli.sh"
rm -rf "$dir"
mkdir -p "$dir/roms"
python3 "$root/tests/emu/romtool.py" "$root/tests/emu/port1_abs.s" "$dir/roms/port1_abs.bin" >/dev/null
python3 - "$root/tests/emu" "$dir/roms" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import build_carts
for name in build_carts.SHOWING_CARTS:
    build_carts.build(name, sys.argv[2], build_carts.SHOWING_CARTS)
PY
count=$(ls "$dir/roms" | wc -l)
for run in empty filled; do
  echo "== cache $run, $count ROM(s), $frames frames per script; $(uptime | sed 's/.*load/load/')"
  /usr/bin/time -o "$dir/time" -f "elapsed %e s, CPU %U s user + %S s system (MAME included)" \
    env XDG_CACHE_HOME="$dir/cache" "$cli" --verify --json --frames "$frames" "$dir/roms" > "$dir/$run.json" || true
  python3 - "$dir/$run.json" <<'PY'
import json, sys
played = scripts = 0
for line in open(sys.argv[1]):
    rom = json.loads(line)
    print(rom["line"])
    for image in rom.get("census", {}).values():
        for run in image.values():
            scripts += 1
            played += "sameAs" not in run
print(f"scripts played: {played} of {scripts}")
PY
  cat "$dir/time"
done
