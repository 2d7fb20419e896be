#!/usr/bin/env bash
# The README's commands that install dravel and remove it again, from the
# build folder with `cmake --install` and from the stand-alone archive,
# run as it writes them but into a prefix of their own instead of
# /usr/local: each installs a dravel that runs, and its removal leaves no
# file behind.
#   readme_install_test.sh README BUILD_DIR VERSION
set -euo pipefail
readme="$(realpath "$1")"
build="$(realpath "$2")"
version="$3"
source "$(dirname "$0")/support/readme.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the block's lines in FOLDER with /usr/local as PREFIX, checking after
# the line given as INSTALLED that the installed dravel runs.
run_block() {  # NAME FOLDER PREFIX INSTALLED
  local lines line n=0
  lines="$(readme_block "$readme" "$1")"
  [ -n "$lines" ] || { fail "no commands between the $1 markers of the README"; return; }
  while IFS= read -r line; do
    n=$((n + 1))
    line="${line//\/usr\/local/$3}"
    echo "\$ $line"
    (cd "$2" && bash -euo pipefail -c "$line") || { fail "[$line] failed"; return; }
    if [ "$n" -eq "$4" ] && ! grep -q "^dravel $version " <<< "$("$3/bin/dravel" -v)"; then
      fail "$1: no dravel $version in $3/bin after [$line]"
    fi
  done <<< "$lines"
  local left
  left="$(find "$3" -type f)"
  [ -z "$left" ] || fail "$1: the removal left these: $left"
  [ ! -e "$3/share/doc/dravel" ] || fail "$1: the removal left $3/share/doc/dravel"
}

# cmake --install from the build folder, which the README calls build.
mkdir -p "$work/install/usr/local"
ln -s "$build" "$work/install/build"
run_block install "$work/install" "$work/install/usr/local" 1

# The archive, made where the README makes it: in a folder called build
# that holds the build folder's CPack configuration.
mkdir -p "$work/archive/build" "$work/archive/usr/local"
cp "$build/CPackConfig.cmake" "$work/archive/build/"
name="$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
# The README names the x86-64 archive; on another CPU that name is this one's.
sed "s/dravel-$version-linux-amd64/$name/g" "$readme" > "$work/README.md"
readme="$work/README.md"
run_block archive "$work/archive" "$work/archive/usr/local" 3

if ((failures)); then
  echo "$failures README install check(s) failed"
  exit 1
fi
echo "the README's install and removal commands work, from the build folder and from the archive"
