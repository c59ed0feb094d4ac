# Flash-cart file systems: joyvert-cli on an exFAT card image (mkfs.exfat, a
# loop device, exfat-fuse), and FAT32 where the kernel has vfat: patch, second
# run, restore, kills, a full card, a card failing mid-run, the names such
# cards hold. Needs root, /dev/fuse and loop devices; says so and skips
# otherwise. See docs/safety.md. KILLS (default 8) sets the random kills.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
kills=${KILLS:-8}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP card file systems: needs root (loop devices and mounts)"
  exit 0
fi
if [ ! -e /dev/fuse ] || [ ! -e /dev/loop-control ]; then
  echo "SKIP card file systems: /dev/fuse or loop devices (/dev/loop-control) missing"
  exit 0
fi

# Every card image, mount and loop device lives below one folder; whatever
# happens, nothing stays mounted or attached and the folder goes.
work=$(mktemp -d /tmp/joyvert-card.XXXXXX)
cleanup() {
  set +e
  grep -F " $work/" /proc/mounts | cut -d' ' -f2 | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | while read -r dev file; do
    case "$file" in "$work"/*) losetup -d "$dev" ;; esac
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cmake --preset native >/dev/null
cmake --build --preset native -j2 --target joyvert-cli
python3 tests/safety/card.py build/native/src/cli/joyvert-cli --base "$work" --kills "$kills"
