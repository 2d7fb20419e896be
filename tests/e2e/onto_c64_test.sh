#!/usr/bin/env bash
# The README's ways onto a C64, run line by line as it writes them: a D64
# from cc1541, patched there by dravel and autostarted on VICE x64sc
# (tests/e2e/x64sc stands in for VICE's own), and the .prg copied onto a
# FAT file system as an SD card holds it.
#   onto_c64_test.sh README DRAVEL CORE_DIR
set -euo pipefail
readme="$(realpath "$1")"
dravel="$(realpath "$2")"
E2E_CORE="$(realpath "$3")"
export E2E_CORE
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
source "$root/tests/support/readme.sh"
work="$(mktemp -d)"
mounted=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir build examples sdcard
ln -s "$dravel" build/dravel
cp "$root/examples/hello.prg" examples/
# As the README's set-up command leaves it.
"$dravel" -o build/hello-patched.prg examples/hello.prg a0:on b1:space

# The SD card: a FAT image through FUSE where that works, else a folder.
export SDCARD="$work/sdcard"
if command -v fusefat > /dev/null && command -v mkfs.fat > /dev/null && [ -w /dev/fuse ]; then
  dd if=/dev/zero of=sd.img bs=1k count=2048 2> /dev/null
  mkfs.fat sd.img > /dev/null
  if fusefat -o rw+ sd.img "$SDCARD" > /dev/null 2>&1; then mounted="$SDCARD"; fi
fi
echo "SD card: ${mounted:+FAT image on }$SDCARD"

export PATH="$here:$PATH" DRAVEL_EXPECT="HELLO WORLD"
lines="$(readme_block "$readme" onto-c64)"
if [ "$(grep -c . <<< "$lines")" -ne 4 ]; then
  echo "expected four commands between the onto-c64 markers of the README"
  exit 1
fi
while IFS= read -r line; do
  echo "\$ $line"
  bash -euo pipefail -c "$line"
done <<< "$lines"
cmp build/hello-patched.prg "$SDCARD/HELLO.PRG"
# With SDCARD unset the line that copies to the card stops before copying
# (cp stands in as a function here, so that nothing lands at the root).
card_line="$(grep 'SDCARD' <<< "$lines")"
if (unset SDCARD; bash -c "cp() { echo \"\$*\" > cp-ran; }; $card_line") 2> unset.err || [ -e cp-ran ]; then
  echo "with SDCARD unset, [$card_line] copied anyway"
  exit 1
fi
grep -q SDCARD unset.err
echo "the README's ways onto a C64 work"
