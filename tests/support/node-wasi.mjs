#!/usr/bin/env node
// Runs dravel.wasm under Node's WASI as a native dravel runs:
//   tests/support/node-wasi.mjs build-wasi/dravel.wasm [<argument>...]
// The whole file system is there as it is, the run starts in the caller's
// working directory, the standard streams are the caller's, and the exit
// status is dravel's. Node 20 and newer (node:wasi, preview1).
import fs from 'node:fs';
import { WASI } from 'node:wasi';

// node:wasi announces itself as experimental on standard error, which
// would change what dravel writes there; any other warning is shown.
process.removeAllListeners('warning');
process.on('warning', (warning) => {
  if (warning.name === 'ExperimentalWarning' && /WASI/.test(warning.message)) return;
  process.stderr.write(`${warning.name}: ${warning.message}\n`);
});

if (Number(process.versions.node.split('.')[0]) < 20) {
  process.stderr.write(`node-wasi.mjs: Node 20 or newer is needed, this is ${process.version}\n`);
  process.exit(2);
}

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
const instance = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(module)),
                                          wasi.getImportObject());
process.exitCode = wasi.start(instance);
