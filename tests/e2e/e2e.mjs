// End-to-end: programs made here, patched by the built dravel, loaded into
// VICE x64sc with the genuine ROMs (injected as a .prg, and loaded by the
// KERNAL from a .d64), and RUN. Each run passes when what the program does
// shows in the C64's RAM and on its screen, and RAM from $0801 holds the
// program's body again.
//
//   node e2e.mjs --dravel PATH --core DIR [--chromium PATH] [--only NAME]
//                [--timeout MS] [--parallel N] [--model "C64 NTSC"]
//                [--disk-body-limit BYTES]
//   node e2e.mjs --page DIR --core DIR ...
//                the same programs patched by the page (scripts/build-web's
//                folder) in the browser instead of by the built dravel
//   node e2e.mjs --core DIR --autostart FILE --expect TEXT
//                autostarts one .prg or .d64 as VICE does and waits for
//                TEXT on the screen (tests/e2e/x64sc)
//
// DIR holds vice_x64sc_libretro.js and .wasm (see setup.sh).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { basicProgram } from './basic.mjs';
import { findOnPath, launchChromium, option, serve } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const dravel = option('dravel');
const webPage = option('page');
const coreDir = option('core');
const chromiumPath = option('chromium', findOnPath('chromium'));
const only = option('only');
// A body of 40000 bytes takes a minute and a half from the emulated drive.
// The run on one model loads every program from disk; the others inject
// the large ones only, and still load every small one and the probe from
// disk, which is where the models' KERNAL and serial timing differ.
const DISK_BODY_LIMIT = Number(option('disk-body-limit', 'Infinity'));
const RUN_TIMEOUT_MS = Number(option('timeout', '60000'));
const autostart = option('autostart');
// The machine: the core's vice_c64_model.
const MODEL = option('model', 'C64 PAL');
const MODELS = { 'C64 PAL': { pal: 1 }, 'C64 NTSC': { pal: 0 }, 'C64C PAL': { pal: 1 } };
if (!MODELS[MODEL]) {
  console.error(`unknown model ${MODEL}: one of ${Object.keys(MODELS).join(', ')}`);
  process.exit(2);
}
const expect = option('expect');
if ((!dravel && !webPage && !autostart) || !coreDir || !chromiumPath || (autostart && !expect)) {
  console.error('usage: node e2e.mjs --dravel PATH --core DIR [--chromium PATH]');
  process.exit(2);
}

// --- programs -------------------------------------------------------------

// A marker the program leaves: bytes at an address, text on the screen.
const MARK = 679; // $02A7-$02FF: free RAM below every body

function pad(body, length, seed) {
  let x = seed;
  while (body.length < length) {
    x = (x * 1103515245 + 12345) >>> 0;
    body.push((x >>> 16) & 0xFF);
  }
  return body;
}

function basicWithRems(lines, length) {
  // REM lines make up the size; the program still ends in a proper line.
  const all = [...lines];
  let n = 1000;
  while (basicProgram(all).length + 80 < length) all.push([n++, 'REM ' + 'DRAVEL PADDING LINE '.repeat(3)]);
  return basicProgram(all);
}

const cases = [
  {
    name: 'basic_program',
    body: basicWithRems([
      [10, 'PRINT "DRAVEL E2E BASIC"'],
      [20, 'POKE 679,42:POKE 680,7'],
      [30, 'FOR I=1 TO 3:POKE 680+I,I*11:NEXT'],
      [40, 'PRINT "MARKERS SET"'],
    ], 400),
    specs: ['b1:space', 'a0:on'],
    screen: ['DRAVEL E2E BASIC', 'MARKERS SET'],
    ram: [[MARK, [42, 7, 11, 22, 33]]],
    onImage: 'both',
  },
  {
    name: 'short_loader',
    body: basicProgram([[10, 'POKE 679,99:PRINT "SHORT"']]),
    specs: ['a0:off'],
    screen: ['SHORT'],
    ram: [[MARK, [99]]],
  },
  {
    // A small BASIC program followed by data: the trailer lands under the
    // BASIC ROM. No variables: they would go behind the trailer, above the
    // top of BASIC memory.
    name: 'body_40000',
    body: pad(basicProgram([[10, 'POKE 679,40:PRINT "FORTY THOUSAND"']]), 40000, 40),
    specs: ['b7:return', 'a1:f1', 'c3:on'],
    screen: ['FORTY THOUSAND'],
    ram: [[MARK, [40]]],
  },
  {
    name: 'body_51005',
    body: pad(basicProgram([[10, 'POKE 679,51:PRINT "LARGEST"']]), 51005, 51),
    specs: ['a0:q', 'a1:w', 'a2:e', 'a3:r', 'z7:on'],
    screen: ['LARGEST'],
    ram: [[MARK, [51]]],
  },
  {
    // 10 SYS2061, then code that prints through the KERNAL and leaves a
    // marker; it lies in the 190 bytes the block displaces.
    name: 'machine_code',
    body: pad([
      0x0B, 0x08, 0x0A, 0x00, 0x9E, 0x32, 0x30, 0x36, 0x31, 0x00, 0x00, 0x00,
      0xA2, 0x00,             // $080D ldx #0
      0xBD, 0x20, 0x08,       // $080F lda msg,x
      0xF0, 0x06,             // $0812 beq done
      0x20, 0xD2, 0xFF,       // $0814 jsr CHROUT
      0xE8,                   // $0817 inx
      0xD0, 0xF5,             // $0818 bne $080F
      0xA9, 0x2A,             // $081A done: lda #42
      0x8D, 0xA7, 0x02,       // $081C sta $02A7
      0x60,                   // $081F rts
      ...Buffer.from('MACHINE CODE OK\r'), 0x00, // $0820 msg
    ], 300, 3),
    specs: ['b0:cbm', 'a0:on'],
    screen: ['MACHINE CODE OK'],
    ram: [[MARK, [42]]],
    onImage: true,
  },
  {
    // A program that needs all but 91 bytes of BASIC memory: the trailer
    // stays below the variables and takes 192 of them. Run as it is too.
    name: 'memory_limit',
    body: basicProgram([
      [1, 'REM ' + 'DRAVEL MEMORY LIMIT '.repeat(4).slice(0, 72)],
      [2, 'REM ' + 'DRAVEL MEMORY LIMIT '.repeat(4).slice(0, 72)],
      [3, 'REM ' + 'DRAVEL MEMORY LIMIT '.repeat(4).slice(0, 66)],
      [20, 'DIM A%(19271)'],
      [30, 'PRINT "DIM OK";FRE(0)'],
    ]),
    specs: ['b1:space', 'a0:on'],
    screen: ['?OUT OF MEMORY  ERROR IN 20'],
    ram: [],
    asItIs: ['DIM OK 91'],
  },
];

// --- the start-state probe ---------------------------------------------------

// 10 SYS2061, then code that records what it finds on entry: A, X, Y, P
// and S at $C000, pages 0 to 3 at $C100-$C4FF, the VIC's registers at
// $C500, CIA 1's at $C540 and CIA 2's at $C550, then $A5 at $C5FF. Run as
// it is and patched, the two records must differ only as documented.
const RECORD = 0xC000;
const RECORD_LENGTH = 0x600;
const RECORD_DONE = 0xC5FF;
const PROBE_LENGTH = 300;  // a body of at least 192 bytes: no padding

function probeBody() {
  return pad([
    0x0B, 0x08, 0x0A, 0x00, 0x9E, 0x32, 0x30, 0x36, 0x31, 0x00, 0x00, 0x00,
    0x8D, 0x00, 0xC0,       // $080D sta $C000
    0x8E, 0x01, 0xC0,       //       stx $C001
    0x8C, 0x02, 0xC0,       //       sty $C002
    0x08, 0x68,             //       php, pla: P as it came (the pushed copy has B set)
    0x8D, 0x03, 0xC0,       //       sta $C003
    0xBA,                   //       tsx
    0x8E, 0x04, 0xC0,       //       stx $C004
    0xA2, 0x00,             //       ldx #0
    0xBD, 0x00, 0x00,       // $0821 lda $0000,x
    0x9D, 0x00, 0xC1,       //       sta $C100,x
    0xBD, 0x00, 0x01,       //       lda $0100,x
    0x9D, 0x00, 0xC2,       //       sta $C200,x
    0xBD, 0x00, 0x02,       //       lda $0200,x
    0x9D, 0x00, 0xC3,       //       sta $C300,x
    0xBD, 0x00, 0x03,       //       lda $0300,x
    0x9D, 0x00, 0xC4,       //       sta $C400,x
    0xE8, 0xD0, 0xE5,       //       inx, bne $0821
    0xA2, 0x00,             //       ldx #0
    0xBD, 0x00, 0xD0,       // $083E lda $D000,x
    0x9D, 0x00, 0xC5,       //       sta $C500,x
    0xE8, 0xE0, 0x2F,       //       inx, cpx #$2F
    0xD0, 0xF5,             //       bne $083E
    0xA2, 0x00,             //       ldx #0
    0xBD, 0x00, 0xDC,       // $084B lda $DC00,x
    0x9D, 0x40, 0xC5,       //       sta $C540,x
    0xBD, 0x00, 0xDD,       //       lda $DD00,x
    0x9D, 0x50, 0xC5,       //       sta $C550,x
    0xE8, 0xE0, 0x10,       //       inx, cpx #$10
    0xD0, 0xEF,             //       bne $084B
    0xA9, 0xA5,             //       lda #$A5
    0x8D, 0xFF, 0xC5,       //       sta $C5FF
    0x60,                   //       rts
  ], PROBE_LENGTH, 16);
}

// What the record holds, by C64 address; counters that run on their own
// (raster, timers, time of day, interrupt flags read and cleared) are left
// out: they are not the set-up a program finds.
function startState(record) {
  const state = new Map();
  const names = ['A', 'X', 'Y', 'P', 'S'];
  names.forEach((n, i) => state.set(n, record[i]));
  for (let a = 0; a < 0x400; a++) state.set(a, record[0x100 + a]);
  for (let r = 0; r < 0x2F; r++) {
    if (r === 0x12 || r === 0x19 || r === 0x1E || r === 0x1F) continue;  // raster, IRQ and collision latches
    state.set(0xD000 + r, r === 0x11 ? record[0x500 + r] & 0x7F : record[0x500 + r]);
  }
  for (const [base, at] of [[0xDC00, 0x540], [0xDD00, 0x550]]) {
    for (const r of [0x00, 0x01, 0x02, 0x03, 0x0C, 0x0E, 0x0F]) state.set(base + r, record[at + r]);
  }
  return state;
}

const hex = (n, digits = 4) => '$' + n.toString(16).toUpperCase().padStart(digits, '0');
const word = (state, a) => state.get(a) | state.get(a + 1) << 8;

// The differences a patched program shows, and nothing else:
// - VARTAB, ARYTAB and STREND ($2D-$32) and the end of the load ($AE/$AF)
//   192 higher: the trailer stays in memory below the variables;
// - $0334-$0355 (the cassette buffer) hold the restorer;
// - $01FE/$01FF hold the restorer's return address;
// - the jiffy clock ($A0-$A2) is ahead by the block's run time, and when
//   loaded from disk also by the time the longer file takes to load;
// - put into memory without LOAD (injected), $22/$23 as LINKPRG leaves
//   them, since the block relinks the program and LOAD would have;
// - loaded from disk, $A4 holds the file's last byte, the trailer's.
// Stack bytes below the stack pointer are dead: interrupts write there.
function compareStart(original, patched, patchedFile, how) {
  const o = startState(original);
  const p = startState(patched);
  const problems = [];
  const expected = new Set();
  const higher = (a, by) => {
    expected.add(a).add(a + 1);
    if (word(p, a) !== word(o, a) + by) problems.push(`${hex(a, 2)}: ${hex(word(p, a))}, not ${hex(word(o, a))} + ${by}`);
  };
  for (const a of [0x2D, 0x2F, 0x31, 0xAE]) higher(a, 192);
  // The restorer as the block carries it: from the block's own bytes.
  const block = [...patchedFile.subarray(2, 192)];
  const restorer = [];
  for (let a = 0x334; a <= 0x355; a++) {
    expected.add(a);
    restorer.push(p.get(a));
  }
  if (block.findIndex((_, i) => restorer.every((b, k) => block[i + k] === b)) < 0) {
    problems.push('$0334-$0355 do not hold the restorer');
  }
  if (restorer.every((b, k) => b === o.get(0x334 + k))) problems.push('$0334-$0355 unchanged');
  // JSR RUNC ($20 $59 $A6) is the restorer's last call: its return address.
  const jsr = restorer.findIndex((b, k) => b === 0x20 && restorer[k + 1] === 0x59 && restorer[k + 2] === 0xA6);
  expected.add(0x1FE).add(0x1FF);
  if (jsr < 0 || word(p, 0x1FE) !== 0x334 + jsr + 2) {
    problems.push(`$01FE/$01FF: ${hex(word(p, 0x1FE))}, not the restorer's return address`);
  }
  if (word(o, 0x1FE) === word(p, 0x1FE)) problems.push('$01FE/$01FF unchanged');
  const ticks = t => t.get(0xA0) << 16 | t.get(0xA1) << 8 | t.get(0xA2);
  for (const a of [0xA0, 0xA1, 0xA2]) expected.add(a);
  const ahead = ticks(p) - ticks(o);
  const most = how === 'prg' ? 2 : 5 * 60;
  if (ahead < 1 || ahead > most) problems.push(`the jiffy clock is ${ahead} ticks ahead, not 1 to ${most}`);
  if (how === 'prg') {
    expected.add(0x22).add(0x23);
    if (word(p, 0x22) === word(o, 0x22)) problems.push('$22/$23 unchanged');
  } else {
    expected.add(0xA4);
    if (p.get(0xA4) !== patchedFile[patchedFile.length - 1]) problems.push("$A4 is not the file's last byte");
  }
  const live = 0x100 + o.get('S') + 1;
  for (const [key, value] of o) {
    if (expected.has(key) || (typeof key === 'number' && key >= 0x100 && key < live)) continue;
    if (p.get(key) !== value) {
      problems.push(`${typeof key === 'number' ? hex(key) : key}: ${p.get(key)} patched, ${value} as it is`);
    }
  }
  return { problems, ahead };
}

// --- running ----------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-e2e-'));

async function patch(c) {
  const input = path.join(work, `${c.name}.prg`);
  const output = path.join(work, `${c.name}-patched.prg`);
  fs.writeFileSync(input, Buffer.from([0x01, 0x08, ...c.body]));
  if (webPage) {
    await patchWithPage(input, output, c.specs);
  } else {
    execFileSync(dravel, ['-o', output, input, ...c.specs]);
  }
  return output;
}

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

function diskWith(prg, name) {
  const disk = path.join(work, `${name}.d64`);
  execFileSync('cc1541', ['-n', 'DRAVEL', '-i', 'E2', '-f', 'GAME', '-w', prg, disk], { stdio: 'ignore' });
  return disk;
}

// The program as GAME on a disk (a D64, or a D81 in a 1581) behind another
// program and beside a SEQ file, patched there by dravel: only
// LOAD"GAME",8 finds it.
function patchedImage(c, kind) {
  const first = path.join(work, 'first.prg');
  fs.writeFileSync(first, Buffer.from([0x01, 0x08, ...basicProgram([[10, 'PRINT "WRONG PROGRAM"']])]));
  const disk = path.join(work, `${c.name}-image.${kind}`);
  const patched = path.join(work, `${c.name}-patched.${kind}`);
  // Lower-case names: cc1541 writes them as the C64's upper-case letters.
  execFileSync('cc1541', ['-n', 'dravel', '-i', 'e2', '-f', 'first', '-w', first,
    '-f', 'game', '-w', path.join(work, `${c.name}.prg`), '-f', 'notes', '-T', 'SEQ', '-w', first, disk],
  { stdio: 'ignore' });
  execFileSync(dravel, ['-o', patched, `${disk}:GAME`, ...c.specs]);
  return patched;
}

const served = {
  '/page.html': path.join(here, 'page.html'),
  '/vice_x64sc_libretro.js': path.join(coreDir, 'vice_x64sc_libretro.js'),
  '/vice_x64sc_libretro.wasm': path.join(coreDir, 'vice_x64sc_libretro.wasm'),
};
const server = await serve({ files: served });
const origin = server.origin;

const browser = await launchChromium(chromiumPath);

async function runOnC64(c, file, how) {
  // A context of its own puts each emulator in a renderer of its own, so
  // that runs can go side by side.
  const context = await browser.newContext();
  const page = await context.newPage();
  // Nothing but the local server is ever asked for anything.
  await page.route('**/*', route => (route.request().url().startsWith(origin + '/') ? route.continue() : route.abort()));
  await page.goto(`${origin}/page.html`);
  const started = Date.now();
  await page.evaluate(([name, bytes, model, attachOnly]) => window.startC64(name, bytes, model, attachOnly),
    [path.basename(file), [...fs.readFileSync(file)], MODEL, how.startsWith('image')]);
  // From the image: LOAD"GAME",8 typed at the first READY., RUN at the
  // second, once the load is done.
  const typed = how.startsWith('image') ? ['LOAD"GAME",8\r', 'RUN\r'] : [];
  let keys = '';

  // A file given as it is has no body known here to compare.
  const padded = !c.body ? [] : c.body.length < 192 ? [...c.body, ...new Array(192 - c.body.length).fill(0)] : c.body;
  let state;
  const problems = [];
  for (;;) {
    await page.waitForTimeout(250);
    state = await page.evaluate(([markers, length, capture, keys]) => {
      const found = window.findRam();
      if (found.length !== 1) return { ready: false, found: found.length, keys };
      const base = found[0];
      return {
        ready: true,
        keys: window.typeKeys(base, keys),
        screen: window.screenText(base),
        markers: markers.map(([address, bytes]) => window.peek(base, address, bytes.length)),
        body: window.peek(base, 0x0801, length),
        record: capture ? window.peek(base, capture[0], capture[1]) : null,
      };
    }, [c.ram, padded.length, c.capture, keys]);
    keys = state.keys;
    if (state.ready && keys === '' && typed.length > 0) {
      const prompts = (state.screen.match(/^READY\.$/gm) || []).length;
      if (prompts === 3 - typed.length) keys = typed.shift();
    }
    const done = state.ready &&
      c.screen.every(text => state.screen.includes(text)) &&
      c.ram.every(([, bytes], i) => bytes.every((b, k) => state.markers[i][k] === b));
    if (done) break;
    if (Date.now() - started > RUN_TIMEOUT_MS) {
      problems.push(`markers not seen within ${RUN_TIMEOUT_MS / 1000} s`);
      break;
    }
  }
  if (state.ready && problems.length === 0) {
    const first = state.body.findIndex((b, i) => b !== padded[i]);
    if (first >= 0) {
      problems.push(`RAM at $${(0x0801 + first).toString(16).toUpperCase()} holds ${state.body[first]}, the body ${padded[first]}`);
    }
    if (how === 'd64' && !/LOAD"\*",8,1/.test(state.screen)) problems.push('no LOAD"*",8,1 on the screen');
    if (how.startsWith('image') && !/LOAD"GAME",8\n/.test(state.screen)) problems.push('no LOAD"GAME",8 on the screen');
  }
  await context.close();
  return {
    problems,
    record: state.ready ? state.record : null,
    screen: state.ready ? state.screen : `(RAM not found: ${state.found} candidates)`,
    seconds: (Date.now() - started) / 1000,
  };
}

// Runs side by side, a few at a time; the slow ones (large programs from
// the emulated drive) start first.
const jobs = [];
if (autostart) {
  // A file as given: only its text on the screen is known.
  const how = autostart.toLowerCase().endsWith('.d64') ? 'd64' : 'prg';
  jobs.push({ c: { name: path.basename(autostart), body: null, screen: [expect], ram: [] }, how, file: autostart });
}
// Each program is run both ways: put into memory, and loaded by the
// KERNAL from a disk image.
// A few are also patched on a disk image and loaded from it by name.
const WAYS = {
  prg: 'injected', d64: 'KERNAL LOAD from D64',
  image: 'LOAD"GAME",8 from the D64 dravel patched', image81: 'LOAD"GAME",8 from the D81 dravel patched',
};
const bothWays = (c, prg, extra = {}) => {
  for (const how of ['prg', 'd64']) {
    if (how === 'd64' && (c.body || []).length > DISK_BODY_LIMIT) continue;
    jobs.push({ c, how, file: how === 'prg' ? prg : diskWith(prg, c.name), ...extra });
  }
};
for (const c of autostart ? [] : cases) {
  if (only && c.name !== only) continue;
  bothWays(c, await patch(c));
  // Images are patched by the built dravel; the page takes programs.
  if (c.onImage && !webPage) jobs.push({ c, how: 'image', file: patchedImage(c, 'd64') });
  if (c.onImage === 'both' && !webPage) jobs.push({ c, how: 'image81', file: patchedImage(c, 'd81') });
  if (c.asItIs) bothWays({ ...c, name: `${c.name}_as_it_is`, screen: c.asItIs }, path.join(work, `${c.name}.prg`));
}
// The probe, as it is and patched, injected and loaded from disk.
const probe = { name: 'probe', body: probeBody(), specs: ['b1:space', 'a0:on'], screen: [],
  ram: [[RECORD_DONE, [0xA5]]], capture: [RECORD, RECORD_LENGTH] };
const probeFiles = {};
if (!autostart && (!only || only === 'probe')) {
  probeFiles.original = path.join(work, 'probe.prg');
  fs.writeFileSync(probeFiles.original, Buffer.from([0x01, 0x08, ...probe.body]));
  probeFiles.patched = await patch(probe);
  for (const kind of ['original', 'patched']) bothWays({ ...probe, name: `probe_${kind}` }, probeFiles[kind], { kind });
}
const records = {};
jobs.sort((a, b) => (b.how !== 'prg') * (b.c.body || []).length - (a.how !== 'prg') * (a.c.body || []).length);
const PARALLEL = Math.max(1, Math.min(Number(option('parallel', '4')), os.availableParallelism()));
let passed = 0;
let failed = 0;
let next = 0;
async function worker() {
  while (next < jobs.length) {
    const { c, how, file, kind } = jobs[next++];
    const result = await runOnC64(c, file, how);
    if (kind && result.record) {
      records[`${kind} ${how}`] = result.record;
      // The model took effect: the KERNAL's own PAL/NTSC flag.
      if (result.record[0x100 + 0x2A6] !== MODELS[MODEL].pal) {
        result.problems.push(`$02A6 is ${result.record[0x100 + 0x2A6]} on a ${MODEL}`);
      }
    }
    const label = `${c.name} (${WAYS[how]})`;
    if (result.problems.length === 0) {
      passed++;
      console.log(`ok ${label} in ${result.seconds.toFixed(1)} s`);
    } else {
      failed++;
      console.log(`FAILED ${label}: ${result.problems.join('; ')}`);
      console.log('  screen:');
      for (const line of result.screen.split('\n')) console.log(`  | ${line}`);
    }
  }
}
await Promise.all(Array.from({ length: PARALLEL }, worker));

// What a patched program finds when it starts, against the program as it is.
if (probeFiles.patched) {
  for (const how of ['prg', 'd64']) {
    const label = `start state on a ${MODEL} (${WAYS[how]})`;
    const original = records[`original ${how}`], patched = records[`patched ${how}`];
    const { problems, ahead } = original && patched
      ? compareStart(original, patched, fs.readFileSync(probeFiles.patched), how)
      : { problems: ['a probe run did not finish'] };
    if (problems.length === 0) {
      passed++;
      console.log(`ok ${label}: differs exactly as documented (jiffy clock ${ahead} ticks ahead)`);
    } else {
      failed++;
      console.log(`FAILED ${label}:`);
      for (const p of problems) console.log(`  ${p}`);
    }
  }
}

await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
