#!/usr/bin/env node
// Runs dravel.wasm under Node's WASI as a native dravel runs:
//   tests/support/node-wasi.mjs build-wasi/dravel.wasm [<argument>...]
// The whole file system is there as it is, the run starts in the caller's
// working directory, the standard streams are the caller's, and the exit
// status is dravel's. Node 20 and newer (node:wasi, preview1; tested with
// 20.20); Node 18, Debian 12's, has node:wasi only behind a flag, which
// the runner then passes to a Node of its own.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

const major = Number(process.versions.node.split('.')[0]);
const flag = '--experimental-wasi-unstable-preview1';
if (major < 18) {
  process.stderr.write(`node-wasi.mjs: Node 18 or newer is needed, this is ${process.version}\n`);
  process.exit(2);
}
if (major < 20 && !process.execArgv.includes(flag)) {
  const r = spawnSync(process.execPath, [flag, ...process.execArgv, ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

// node:wasi announces itself as experimental on standard error, which
// would change what dravel writes there; any other warning is shown.
process.removeAllListeners('warning');
process.on('warning', (warning) => {
  if (warning.name === 'ExperimentalWarning' && /WASI/.test(warning.message)) return;
  process.stderr.write(`${warning.name}: ${warning.message}\n`);
});
const { WASI } = await import('node:wasi');

const [module, ...args] = process.argv.slice(2);
if (module === undefined) {
  process.stderr.write('usage: node-wasi.mjs <dravel.wasm> [<argument>...]\n');
  process.exit(2);
}
const wasi = new WASI({
  version: 'preview1',
  args: ['dravel', ...args],
  // A shell's PWD may be stale after a chdir that did not go through it.
  env: { ...process.env, PWD: process.cwd() },
  preopens: { '/': '/' },
  returnOnExit: true,
});
const imports = wasi.getImportObject ? wasi.getImportObject() : { wasi_snapshot_preview1: wasi.wasiImport };
const instance = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(module)), imports);
process.exitCode = wasi.start(instance);
