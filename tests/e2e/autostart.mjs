// Stands in for `x64sc FILE` in the README's commands (tests/e2e/x64sc):
// autostarts one .prg or .d64 on VICE x64sc as VICE does, and exits 0 once
// TEXT is on the C64's screen, 1 if it is not there within a minute of the
// C64's time.
//   node autostart.mjs --core DIR [--chromium PATH] --expect TEXT FILE

import { findOnPath, launchChromium, option } from './browser.mjs';
import { openC64, serveC64 } from './c64.mjs';

const coreDir = option('core');
const expect = option('expect');
const chromiumPath = option('chromium', findOnPath('chromium'));
const file = process.argv[process.argv.length - 1];
if (!coreDir || !expect || !chromiumPath || process.argv.length < 3 || file.startsWith('--')) {
  console.error('usage: node autostart.mjs --core DIR [--chromium PATH] --expect TEXT FILE');
  process.exit(2);
}

const browser = await launchChromium(chromiumPath);
const server = await serveC64(coreDir);
const c64 = await openC64(browser, server, 'C64 PAL');
const state = await c64.run(file, { until: s => s.screen.includes(expect) });
await c64.close();
await browser.close();
await server.close();
if (!state.done) {
  console.log(`${file}: no ${expect} on the screen within ${state.seconds.toFixed(0)} s of the C64's time; it shows:`);
  console.log(state.ready ? state.screen : '(the C64 was not found in the emulator)');
  process.exit(1);
}
console.log(`${file}: ${expect} on the screen after ${state.seconds.toFixed(1)} s of the C64's time`);
