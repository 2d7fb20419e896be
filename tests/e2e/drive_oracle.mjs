// The emulated drive as the oracle for the images dravel writes. For each
// disk of the table, VICE's emulated drive (true drive emulation, the stock
// DOS ROMs: a 1541, a 1571 in 1571 mode, a 1581) scratches the program and
// SAVEs the patched program onto a copy of the original image; the image,
// taken back out of the emulator, must equal the one dravel wrote block for
// block, but for the bytes behind the file's end in its last block, which
// the DOS leaves as they were. Then a D71 and a T64 that dravel patched run
// their program. One emulator session for all of it, each image a step.
//
//   node drive_oracle.mjs --dravel PATH --core DIR [--chromium PATH] [--only NAME]
//
// NAME: a disk of the table, or d71_run or t64_run.
// DIR holds vice_x64sc_libretro.js and .wasm (see setup.sh). Each image is
// a test of node:test, so the exit status and the report are its.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { basicProgram } from './basic.mjs';
import { findOnPath, launchChromium, option } from './browser.mjs';
import { openC64, serveC64 } from './c64.mjs';
import { pad } from './programs.mjs';
import { t64 } from '../support/t64.mjs';

const dravel = option('dravel');
const coreDir = option('core');
const chromiumPath = option('chromium', findOnPath('chromium'));
const only = option('only');
if (!dravel || !coreDir || !chromiumPath) {
  console.error('usage: node drive_oracle.mjs --dravel PATH --core DIR [--chromium PATH] [--only NAME]');
  process.exit(2);
}
const SPECS = ['a0:on', 'b1:space'];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-oracle-'));
const browser = await launchChromium(chromiumPath);
const server = await serveC64(coreDir);
const c64 = await openC64(browser, server, 'C64 PAL');
after(async () => {
  await c64.close();
  await browser.close();
  await server.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// --- the images ---------------------------------------------------------------

const at = name => path.join(work, name);
const write = (name, bytes) => fs.writeFileSync(at(name), Buffer.from(bytes));
// A program file of `length` bytes after its load address, never run.
const prg = (length, seed) => [0x01, 0x08, ...pad([], length, seed)];
write('first.prg', prg(600, 1));
write('big.prg', prg(3200, 2));      // 13 blocks, 14 patched
write('game.prg', prg(3000, 3));     // 12 blocks, 13 patched
write('whole.prg', prg(3108, 4));    // patched, exactly 13 x 254 bytes
write('other.prg', prg(500, 5));
write('notes.seq', new Array(500).fill(0x4E));
const blocks = n => new Array(n * 254).fill(0x46);
write('fill352.seq', blocks(352));
write('fill649.seq', blocks(649));   // beside GAME, three blocks stay free
write('fill85.seq', blocks(85));     // tracks 36 to 40, all of them
write('fill1559.seq', blocks(1559)); // a D81's tracks 1 to 39 but their last block
write('fill652.seq', blocks(652));   // a D71's side 0 but GAME's

// Each disk: cc1541's arguments, the program patched on it and where the
// drive is told to work in 1571 mode first. Lower-case names: cc1541
// writes them as the C64's upper-case letters, which BASIC types.
const DISKS = [
  { name: 'plain', kind: 'd64', program: 'big', files: '-f first -w first.prg -f big -w big.prg -f notes -T SEQ -w notes.seq' },
  { name: 'chain_across_the_directory_track', kind: 'd64', program: 'big',
    files: '-f fill -T SEQ -w fill352.seq -f big -w big.prg -f other -w other.prg' },
  { name: 'nearly_full', kind: 'd64', program: 'game', files: '-f fill -T SEQ -w fill649.seq -f game -w game.prg' },
  { name: 'forty_tracks_speeddos', kind: 'd64', program: 'big',
    files: '-4 -f first -w first.prg -f big -w big.prg -r 36 -f high -T SEQ -w fill85.seq' },
  { name: 'forty_tracks_dolphindos', kind: 'd64', program: 'big',
    files: '-5 -f first -w first.prg -f big -w big.prg -r 36 -f high -T SEQ -w fill85.seq' },
  { name: 'exactly_254_x_n_bytes', kind: 'd64', program: 'whole', files: '-f first -w first.prg -f whole -w whole.prg' },
  { name: 'd81_across_track_40', kind: 'd81', program: 'game', files: '-f fill -T SEQ -w fill1559.seq -r 42 -f game -w game.prg' },
  { name: 'd71_onto_the_second_side', kind: 'd71', program: 'game', mode1571: true,
    files: '-f game -w game.prg -f fill -T SEQ -w fill652.seq' },
];

const cc1541 = (files, image) => execFileSync('cc1541', ['-q', '-n', 'oracle', '-i', 'or', ...files.split(' '), image],
  { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });

// --- reading a disk, independently of dravel ------------------------------------

const zoned = t => (t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17);
const GEOMETRY = {
  d64: { sectorsOn: zoned, dir: [18, 1] },
  d71: { sectorsOn: t => zoned(t > 35 ? t - 35 : t), dir: [18, 1] },
  d81: { sectorsOn: () => 40, dir: [40, 3] },
};

function blocksOf(kind, image) {
  const { sectorsOn } = GEOMETRY[kind];
  const list = [];
  for (let t = 1, offset = 0; offset < image.length; t++) {
    for (let s = 0; s < sectorsOn(t); s++, offset += 256) list.push({ t, s, offset });
  }
  return list;
}

// The chain of the PRG named `name` (upper case), as its blocks' offsets.
function chainOf(kind, image, name) {
  const list = blocksOf(kind, image);
  const offsetOf = (t, s) => list.find(b => b.t === t && b.s === s).offset;
  for (let [t, s] = GEOMETRY[kind].dir; t !== 0;) {
    const sector = offsetOf(t, s);
    for (let e = sector; e < sector + 256; e += 32) {
      const entryName = Buffer.from(image.subarray(e + 5, e + 21)).toString('latin1').replace(/\xA0+$/, '');
      if ((image[e + 2] & 0x87) !== 0x82 || entryName !== name) continue;
      const chain = [];
      for (let [ct, cs] = [image[e + 3], image[e + 4]]; ct !== 0 && chain.length < 3200;) {
        const b = offsetOf(ct, cs);
        chain.push(b);
        [ct, cs] = [image[b], image[b + 1]];
      }
      return chain;
    }
    [t, s] = [image[sector], image[sector + 1]];
  }
  return [];
}

// Blocks that differ, but for what lies behind the end of the file in its
// last block: the DOS writes that block from a buffer it has not cleared.
function differences(kind, drive, patched, name) {
  const chain = chainOf(kind, patched, name);
  const last = chain[chain.length - 1];
  const found = [];
  for (const { t, s, offset } of blocksOf(kind, patched)) {
    const end = offset === last ? patched[offset + 1] + 1 : 256;
    for (let k = 0; k < end; k++) {
      if (drive[offset + k] !== patched[offset + k]) {
        found.push(`${t}/${s} byte ${k}: the drive ${drive[offset + k]}, dravel ${patched[offset + k]}`);
        break;
      }
    }
  }
  return found;
}

// --- the drive's own SAVE ---------------------------------------------------------

for (const disk of DISKS) {
  if (only && only !== disk.name) continue;
  test(`${disk.name}: the drive's SAVE on a ${disk.kind.toUpperCase()}`, async t => {
    const original = at(`${disk.name}.${disk.kind}`);
    cc1541(disk.files, original);
    const patched = at(`${disk.name}-dravel.${disk.kind}`);
    execFileSync(dravel, ['-o', patched, `${original}:${disk.program}`, ...SPECS]);
    const file = at(`${disk.name}-patched.prg`);
    execFileSync(dravel, ['-o', file, at(`${disk.program}.prg`), ...SPECS]);
    const bytes = [...fs.readFileSync(file)];
    const end = 0x0801 + bytes.length - 2;
    const NAME = disk.program.toUpperCase();
    // The patched program in memory as BASIC holds a program, then the
    // drive scratches the old one and saves it; a block read on track 1
    // moves the head, so that VICE writes back the track the DOS left it on.
    const state = await c64.run(original, {
      way: 'attach',
      poke: { 0x0801: bytes.slice(2), 0x2D: [end & 0xFF, end >> 8, end & 0xFF, end >> 8, end & 0xFF, end >> 8] },
      typed: [
        `${disk.mode1571 ? 'OPEN1,8,15,"U0>M1":CLOSE1:' : ''}OPEN1,8,15,"S0:${NAME}":CLOSE1:SAVE"${NAME}",8\r`,
        'OPEN1,8,15:OPEN2,8,2,"#":PRINT#1,"U1 2 0 1 0":CLOSE2:CLOSE1\r',
      ],
      until: s => (s.screen.match(/^READY\.$/gm) || []).length === 3 && s.keys === '',
      seconds: 120,
    });
    t.diagnostic(`${state.seconds.toFixed(1)} s of the C64's time`);
    assert.ok(state.done, `the drive did not finish:\n${state.ready ? state.screen : '(no C64 found)'}`);
    assert.match(state.screen, new RegExp(`SAVING ${NAME}\\nREADY\\.`), state.screen);
    const drive = await c64.content();
    const dravelImage = fs.readFileSync(patched);
    assert.equal(drive.length, dravelImage.length);
    assert.deepEqual(differences(disk.kind, drive, dravelImage, NAME), []);
  });
}

// --- a D71 and a T64 that dravel patched, run ---------------------------------------

const shows = text => basicProgram([[10, `PRINT "${text}"`], [20, 'END']]);

const running = name => !only || only === name;

test('a D71 dravel patched: LOAD"GAME",8 and RUN on a 1571', { skip: !running('d71_run') }, async t => {
  write('d71.prg', [0x01, 0x08, ...pad(shows('PATCHED ON A D71'), 2000, 7)]);
  const image = at('run.d71');
  cc1541('-f first -w first.prg -f game -w d71.prg', image);
  execFileSync(dravel, ['-o', image, `${image}:game`, ...SPECS]);
  const state = await c64.run(image, { way: 'image71', until: s => s.screen.includes('PATCHED ON A D71'), seconds: 60 });
  t.diagnostic(`${state.seconds.toFixed(1)} s of the C64's time`);
  assert.ok(state.done, state.ready ? state.screen : '(no C64 found)');
});

// The first entry's end address is the one old converters wrote for every
// file; the data's length comes from where the next entry's begins.
test('a T64 dravel patched: autostarted', { skip: !running('t64_run') }, async t => {
  const entries = [
    { name: 'GAME', file: [0x01, 0x08, ...pad(shows('PATCHED IN A T64'), 1500, 8)], end: 0xC3C6 },
    { name: 'OTHER', file: prg(700, 9) },
  ];
  const tape = at('run.t64');
  fs.writeFileSync(tape, t64(entries.map(e => ({ ...e, file: Buffer.from(e.file) })), { name: 'ORACLE' }));
  execFileSync(dravel, ['-o', tape, tape, ...SPECS]);
  const state = await c64.run(tape, { way: 'tape', until: s => s.screen.includes('PATCHED IN A T64'), seconds: 60 });
  t.diagnostic(`${state.seconds.toFixed(1)} s of the C64's time`);
  assert.ok(state.done, state.ready ? state.screen : '(no C64 found)');
});
