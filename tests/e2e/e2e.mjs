// End to end: the programs of programs.mjs and the start-state probe,
// patched by the built dravel (or by the page, as a user patches them),
// each run on one model of VICE x64sc with the genuine ROMs in every way
// it takes onto the C64: injected into RAM as a .prg, loaded by the KERNAL
// from a .d64, and for some patched by dravel on a disk image and loaded
// from it by name. A run passes when what the program does shows in the
// C64's RAM and on its screen, and RAM from $0801 holds the program's body
// again; the probe's records, as it is and patched, must differ exactly as
// documented.
//
//   node e2e.mjs --dravel PATH --core DIR [--chromium PATH] [--model "C64 NTSC"]
//                [--only NAME] [--disk-body-limit BYTES]
//   node e2e.mjs --page DIR --core DIR ...   patched by the page instead
//                                            (scripts/build-web's folder)
//
// DIR holds vice_x64sc_libretro.js and .wasm (see setup.sh). Each run is a
// test of node:test, so the exit status and the report are its.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { basicProgram } from './basic.mjs';
import { findOnPath, launchChromium, option } from './browser.mjs';
import { MODELS, WAYS, openC64, serveC64 } from './c64.mjs';
import { RECORD, RECORD_DONE, RECORD_LENGTH, compareStart, probeBody } from './probe.mjs';
import { PROGRAMS } from './programs.mjs';

const dravel = option('dravel');
const webPage = option('page');
const coreDir = option('core');
const chromiumPath = option('chromium', findOnPath('chromium'));
const only = option('only');
const MODEL = option('model', 'C64 PAL');
// A body of 40000 bytes takes a minute and a half of the C64's time from
// the emulated drive. The run on one model loads every program from disk;
// the others inject the large ones only, and still load every small one
// and the probe from disk, which is where the models' KERNAL and serial
// timing differ.
const DISK_BODY_LIMIT = Number(option('disk-body-limit', 'Infinity'));
if ((!dravel && !webPage) || !coreDir || !chromiumPath || !MODELS[MODEL]) {
  console.error('usage: node e2e.mjs --dravel PATH | --page DIR, --core DIR [--chromium PATH] [--model MODEL]');
  console.error(`models: ${Object.keys(MODELS).join(', ')}`);
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-e2e-'));
const browser = await launchChromium(chromiumPath);
const c64Server = await serveC64(coreDir);
const c64 = await openC64(browser, c64Server, MODEL);
after(async () => {
  await c64.close();
  await browser.close();
  await c64Server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// --- the files ---------------------------------------------------------------

const prgOf = (name, body) => {
  const file = path.join(work, `${name}.prg`);
  fs.writeFileSync(file, Buffer.from([0x01, 0x08, ...body]));
  return file;
};

// As a user does it: the page opened from its folder, the file chosen,
// the specifications typed, Patch pressed, the download kept.
async function patchWithPage(input, output, specs) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.route('**/*', route => (route.request().url().startsWith('file:') ? route.continue() : route.abort()));
  await page.goto(pathToFileURL(path.join(fs.realpathSync(webPage), 'index.html')).href);
  await page.waitForSelector('html[data-ready="true"]');
  await page.setInputFiles('#program', input);
  await page.waitForFunction(() => document.documentElement.dataset.loads === '1');
  await page.fill('#specs', specs.join(' '));
  const download = page.waitForEvent('download');
  await page.click('#patch');
  await (await download).saveAs(output);
  await context.close();
}

async function patch(name, input, specs) {
  const output = path.join(work, `${name}-patched.prg`);
  if (webPage) await patchWithPage(input, output, specs);
  else execFileSync(dravel, ['-o', output, input, ...specs]);
  return output;
}

function diskWith(prg) {
  const disk = prg.replace(/\.prg$/, '.d64');
  execFileSync('cc1541', ['-n', 'DRAVEL', '-i', 'E2', '-f', 'GAME', '-w', prg, disk], { stdio: 'ignore' });
  return disk;
}

// The program as GAME on a disk (a D64, or a D81 in a 1581) behind another
// program and beside a SEQ file, patched there by dravel: only
// LOAD"GAME",8 finds it.
function patchedImage(name, prg, specs, kind) {
  const first = prgOf('first', basicProgram([[10, 'PRINT "WRONG PROGRAM"']]));
  const disk = path.join(work, `${name}-image.${kind}`);
  const patched = path.join(work, `${name}-image-patched.${kind}`);
  // Lower-case names: cc1541 writes them as the C64's upper-case letters.
  execFileSync('cc1541', ['-n', 'dravel', '-i', 'e2', '-f', 'first', '-w', first,
    '-f', 'game', '-w', prg, '-f', 'notes', '-T', 'SEQ', '-w', first, disk], { stdio: 'ignore' });
  execFileSync(dravel, ['-o', patched, `${disk}:GAME`, ...specs]);
  return patched;
}

// --- the runs, as a table ------------------------------------------------------

// Every program both ways, put into memory and loaded by the KERNAL from a
// disk image, and some patched on a disk image by dravel (the page's own
// disk images are its test's) and loaded from it by name.
const runs = [];
const bothWays = (program, file, extra = {}) => {
  runs.push({ program, way: 'inject', file, ...extra });
  if (program.body.length <= DISK_BODY_LIMIT) runs.push({ program, way: 'disk', file: diskWith(file), ...extra });
};
for (const program of PROGRAMS) {
  if (only && program.name !== only) continue;
  const original = prgOf(program.name, program.body);
  bothWays(program, await patch(program.name, original, program.specs));
  if (program.onImage && !webPage) runs.push({ program, way: 'image', file: patchedImage(program.name, original, program.specs, 'd64') });
  if (program.onImage === 'both' && !webPage) runs.push({ program, way: 'image81', file: patchedImage(program.name, original, program.specs, 'd81') });
  if (program.asItIs) bothWays({ ...program, name: `${program.name}_as_it_is`, screen: program.asItIs }, original);
}
// The probe, as it is and patched, both ways.
const probe = { name: 'probe', body: probeBody(), specs: ['b1:space', 'a0:on'], screen: [], ram: [[RECORD_DONE, [0xA5]]] };
const probeFiles = {};
if (!only || only === 'probe') {
  probeFiles.original = prgOf('probe', probe.body);
  probeFiles.patched = await patch('probe', probeFiles.original, probe.specs);
  for (const kind of ['original', 'patched']) bothWays({ ...probe, name: `probe_${kind}` }, probeFiles[kind], { kind });
}
if (runs.length === 0) {
  console.error(`no program named ${only}`);
  process.exit(2);
}

// --- running -----------------------------------------------------------------

const hex = n => '$' + n.toString(16).toUpperCase().padStart(4, '0');
const records = {};

for (const { program, way, file, kind } of runs) {
  test(`${program.name} (${WAYS[way].label})`, async t => {
    // A body shorter than the block is padded with zero bytes to 192.
    const body = program.body.length < 192 ? [...program.body, ...new Array(192 - program.body.length).fill(0)] : program.body;
    const ram = { body: [0x0801, body.length] };
    program.ram.forEach(([address, bytes], i) => { ram[`marker${i}`] = [address, bytes.length]; });
    if (kind) ram.record = [RECORD, RECORD_LENGTH];
    // The emulated 1541 loads some 380 bytes a second; 250 leave room.
    const seconds = 30 + (way === 'inject' ? 0 : body.length / 250);
    const state = await c64.run(file, {
      way, ram, seconds,
      until: s => program.screen.every(text => s.screen.includes(text)) &&
        program.ram.every(([, bytes], i) => bytes.every((b, k) => s.ram[`marker${i}`][k] === b)),
    });
    t.diagnostic(`${state.seconds.toFixed(1)} s of the C64's time`);
    const problems = [];
    if (state.stopped) problems.push(`the emulator stopped after ${state.seconds.toFixed(0)} s of the C64's time`);
    else if (!state.done) problems.push(`markers not seen within ${seconds.toFixed(0)} s of the C64's time`);
    else {
      const first = state.ram.body.findIndex((b, i) => b !== body[i]);
      if (first >= 0) problems.push(`RAM at ${hex(0x0801 + first)} holds ${state.ram.body[first]}, the body ${body[first]}`);
      if (way === 'disk' && !/LOAD"\*",8,1/.test(state.screen)) problems.push('no LOAD"*",8,1 on the screen');
      if (way.startsWith('image') && !/LOAD"GAME",8\n/.test(state.screen)) problems.push('no LOAD"GAME",8 on the screen');
      if (kind) {
        records[`${kind} ${way}`] = state.ram.record;
        // The model took effect: the KERNAL's own PAL/NTSC flag.
        const flag = state.ram.record[0x100 + 0x2A6];
        if (flag !== MODELS[MODEL].pal) problems.push(`$02A6 is ${flag} on a ${MODEL}`);
      }
    }
    const screen = state.ready ? state.screen : `(RAM not found: ${state.found} candidates)`;
    assert.deepEqual(problems, [], `${problems.join('; ')}\n  screen:\n${screen.split('\n').map(l => `  | ${l}`).join('\n')}`);
  });
}

// What a patched program finds when it starts, against the program as it is.
if (probeFiles.patched) {
  for (const way of ['inject', 'disk']) {
    test(`start state on a ${MODEL} (${WAYS[way].label})`, t => {
      const original = records[`original ${way}`], patched = records[`patched ${way}`];
      assert.ok(original && patched, 'a probe run did not finish');
      const { problems, ahead } = compareStart(original, patched, fs.readFileSync(probeFiles.patched), way);
      assert.deepEqual(problems, [], problems.join('\n'));
      t.diagnostic(`differs exactly as documented (jiffy clock ${ahead} ticks ahead)`);
    });
  }
}
