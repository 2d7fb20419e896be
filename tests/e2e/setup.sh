#!/usr/bin/env bash
# Fetches what the e2e tests run on, from the npm registry only:
# playwright-core and axe-core as package-lock.json pins them, and VICE
# x64sc built for the browser (the C64's ROMs are inside its wasm), checked
# against the SHA-256 below before anything of it is unpacked or run.
#   setup.sh OUTDIR     -> OUTDIR/core/vice_x64sc_libretro.{js,wasm}
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:?usage: setup.sh OUTDIR}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

core_package="@emulatorjs/core-vice_x64sc@4.2.3"
core_tarball="emulatorjs-core-vice_x64sc-4.2.3.tgz"
core_sha256="977c9e538eb9b0e3e293a2aa5f7c2d398c27d1d3222c775a1c83854fed6ce3f7"

(cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

# Only this one tarball: installing the package would pull every other core.
if [ ! -f "$out/$core_tarball" ]; then
  (cd "$out" && npm pack --silent "$core_package" >/dev/null)
fi
echo "$core_sha256  $out/$core_tarball" | sha256sum --check --quiet -

rm -rf "$out/package" "$out/core"
tar -xzf "$out/$core_tarball" -C "$out" package/vice_x64sc-wasm.data
7z x -y -o"$out/core" "$out/package/vice_x64sc-wasm.data" \
  vice_x64sc_libretro.js vice_x64sc_libretro.wasm >/dev/null
test -s "$out/core/vice_x64sc_libretro.wasm"
echo "e2e: core ready in $out/core"
