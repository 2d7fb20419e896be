// VICE x64sc (the browser build, with the genuine KERNAL and BASIC ROMs) as
// the e2e tests use it: one session per model, started once in a page of
// its own; every file is a step of that session, started as VICE's
// autostart starts it (VICE resets the C64 for each), and watched through
// the C64's RAM and screen.
//
//   const server = await serveC64(coreDir);
//   const c64 = await openC64(browser, server, 'C64 NTSC');
//   const seen = await c64.run(file, { until: s => s.screen.includes('HELLO') });
//   await c64.close();
//
// Time is the C64's own: a step's budget is in emulated seconds, counted
// in frames, so that a busy machine runs the same steps more slowly but
// never decides them differently.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The core's vice_c64_model, the KERNAL's PAL/NTSC flag ($02A6) it sets,
// and frames per emulated second.
export const MODELS = {
  'C64 PAL': { pal: 1, hz: 50.125 },
  'C64 NTSC': { pal: 0, hz: 59.826 },
  'C64C PAL': { pal: 1, hz: 50.125 },
};

// How a file reaches the C64. `typed` is what is typed at the first and the
// second READY. after the reset.
export const WAYS = {
  inject: { label: 'injected', autostart: true, typed: [] },
  disk: { label: 'KERNAL LOAD from D64', autostart: true, typed: [] },
  image: { label: 'LOAD"GAME",8 from the D64 dravel patched', autostart: false, typed: ['LOAD"GAME",8\r', 'RUN\r'] },
  image81: { label: 'LOAD"GAME",8 from the D81 dravel patched', autostart: false, typed: ['LOAD"GAME",8\r', 'RUN\r'] },
  image71: { label: 'LOAD"GAME",8 from the D71 dravel patched', autostart: false, typed: ['LOAD"GAME",8\r', 'RUN\r'] },
  tape: { label: 'autostarted from the T64 dravel patched', autostart: true, typed: [] },
  // Put into drive 8 for what the caller types.
  attach: { label: 'typed at the drive', autostart: false, typed: [] },
};

// The page and the emulator's files on loopback.
export function serveC64(coreDir) {
  return serve({
    files: {
      '/page.html': path.join(here, 'page.html'),
      '/vice_x64sc_libretro.js': path.join(coreDir, 'vice_x64sc_libretro.js'),
      '/vice_x64sc_libretro.wasm': path.join(coreDir, 'vice_x64sc_libretro.wasm'),
    },
  });
}

// How often the page is looked at, in real time: often enough that a step
// ends soon after it is done, rarely enough to leave the emulator the CPU.
const LOOK_MS = 100;

export async function openC64(browser, server, model) {
  if (!MODELS[model]) throw new Error(`unknown model ${model}: one of ${Object.keys(MODELS).join(', ')}`);
  const { hz } = MODELS[model];
  const context = await browser.newContext();
  const page = await context.newPage();
  // Nothing but the local server is ever asked for anything.
  await page.route('**/*', route => (route.request().url().startsWith(server.origin + '/') ? route.continue() : route.abort()));
  await page.goto(`${server.origin}/page.html`);

  // One look at the C64: its screen, and the RAM that `want` names
  // ({ name: [address, length] }).
  const look = (want, keys) => page.evaluate(([want, keys]) => {
    const found = window.findRam();
    if (found.length !== 1) return { ready: false, found: found.length, keys, frames: window.frames() };
    const base = found[0];
    const ram = {};
    for (const [name, [address, length]] of Object.entries(want)) ram[name] = window.peek(base, address, length);
    return { ready: true, keys: window.typeKeys(base, keys), screen: window.screenText(base), ram, frames: window.frames() };
  }, [want, keys]);

  return {
    model,
    // Starts `file` the way `way` names (a key of WAYS) and looks at the
    // C64 until `until(state)` holds or `seconds` of emulated time have
    // passed. `ram` names the RAM each look reads into state.ram; `typed`
    // replaces the way's lines, and `poke` ({ address: bytes }) is written
    // into RAM at the first READY., before anything is typed. Returns the
    // last state, with `done`, `seconds` (emulated) and `stopped` (no frame
    // for a minute) added.
    async run(file, { way = file.toLowerCase().endsWith('.prg') ? 'inject' : 'disk', typed = WAYS[way].typed, poke,
      until, ram = {}, seconds = 60 }) {
      const { autostart } = WAYS[way];
      const toType = [...typed];
      const first = await page.evaluate(([bytes, model, attachOnly]) =>
        window.startC64(bytes, model, attachOnly).then(() => window.frames()),
      [[...fs.readFileSync(file)], model, !autostart]);
      let keys = '';
      let last = first;
      let still = 0;
      for (;;) {
        await page.waitForTimeout(LOOK_MS);
        const state = await look(ram, keys);
        keys = state.keys;
        state.seconds = (state.frames - first) / hz;
        // An emulator that has run no frame for a minute has stopped.
        still = state.frames === last ? still + 1 : 0;
        last = state.frames;
        state.stopped = still * LOOK_MS > 60000;
        if (state.ready && keys === '' && toType.length > 0) {
          const prompts = (state.screen.match(/^READY\.$/gm) || []).length;
          if (prompts === typed.length + 1 - toType.length) {
            if (poke && toType.length === typed.length) {
              await page.evaluate(([poke]) => window.poke(window.findRam()[0], poke), [poke]);
            }
            keys = toType.shift();
          }
        }
        state.done = state.ready && until(state);
        if (state.done || state.seconds > seconds || state.stopped) return state;
      }
    },
    // The file as the emulator now has it, written to by the drive.
    content: async () => Buffer.from(await page.evaluate(() => window.content())),
    close: () => context.close(),
  };
}
