// End-to-end: programs made here, patched by the built dravel, loaded into
// VICE x64sc with the genuine ROMs (injected as a .prg, and loaded by the
// KERNAL from a .d64), and RUN. Each run passes when what the program does
// shows in the C64's RAM and on its screen, and RAM from $0801 holds the
// program's body again.
//
//   node e2e.mjs --dravel PATH --core DIR [--chromium PATH] [--only NAME]
//                [--timeout MS] [--parallel N]
//   node e2e.mjs --core DIR --autostart FILE --expect TEXT
//                autostarts one .prg or .d64 as VICE does and waits for
//                TEXT on the screen (tests/e2e/x64sc)
//
// DIR holds vice_x64sc_libretro.js and .wasm (see setup.sh).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { basicProgram } from './basic.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : fallback;
}

function findOnPath(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, program);
    if (dir && fs.existsSync(candidate)) return candidate;
  }
  return undefined;
}

const dravel = option('dravel');
const coreDir = option('core');
const chromiumPath = option('chromium', findOnPath('chromium'));
const only = option('only');
const RUN_TIMEOUT_MS = Number(option('timeout', '60000'));
const autostart = option('autostart');
const expect = option('expect');
if ((!dravel && !autostart) || !coreDir || !chromiumPath || (autostart && !expect)) {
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
  },
];

// --- running ----------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-e2e-'));

function patch(c) {
  const input = path.join(work, `${c.name}.prg`);
  const output = path.join(work, `${c.name}-patched.prg`);
  fs.writeFileSync(input, Buffer.from([0x01, 0x08, ...c.body]));
  execFileSync(dravel, ['-o', output, input, ...c.specs]);
  return output;
}

function diskWith(prg, name) {
  const disk = path.join(work, `${name}.d64`);
  execFileSync('cc1541', ['-n', 'DRAVEL', '-i', 'E2', '-f', 'GAME', '-w', prg, disk], { stdio: 'ignore' });
  return disk;
}

const served = {
  '/page.html': path.join(here, 'page.html'),
  '/vice_x64sc_libretro.js': path.join(coreDir, 'vice_x64sc_libretro.js'),
  '/vice_x64sc_libretro.wasm': path.join(coreDir, 'vice_x64sc_libretro.wasm'),
};
const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };
const server = http.createServer((req, res) => {
  const file = served[new URL(req.url, 'http://127.0.0.1').pathname];
  if (!file) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] });
  fs.createReadStream(file).pipe(res);
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: chromiumPath, args });

async function runOnC64(c, file, how) {
  // A context of its own puts each emulator in a renderer of its own, so
  // that runs can go side by side.
  const context = await browser.newContext();
  const page = await context.newPage();
  // Nothing but the local server is ever asked for anything.
  await page.route('**/*', route => (route.request().url().startsWith(origin + '/') ? route.continue() : route.abort()));
  await page.goto(`${origin}/page.html`);
  const started = Date.now();
  await page.evaluate(([name, bytes]) => window.startC64(name, bytes), [path.basename(file), [...fs.readFileSync(file)]]);

  // A file given as it is has no body known here to compare.
  const padded = !c.body ? [] : c.body.length < 192 ? [...c.body, ...new Array(192 - c.body.length).fill(0)] : c.body;
  let state;
  const problems = [];
  for (;;) {
    await page.waitForTimeout(250);
    state = await page.evaluate(([markers, length]) => {
      const found = window.findRam();
      if (found.length !== 1) return { ready: false, found: found.length };
      const base = found[0];
      return {
        ready: true,
        screen: window.screenText(base),
        markers: markers.map(([address, bytes]) => window.peek(base, address, bytes.length)),
        body: window.peek(base, 0x0801, length),
      };
    }, [c.ram, padded.length]);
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
  }
  await context.close();
  return { problems, screen: state.ready ? state.screen : `(RAM not found: ${state.found} candidates)`, seconds: (Date.now() - started) / 1000 };
}

// Runs side by side, a few at a time; the slow ones (large programs from
// the emulated drive) start first.
const jobs = [];
if (autostart) {
  // A file as given: only its text on the screen is known.
  const how = autostart.toLowerCase().endsWith('.d64') ? 'd64' : 'prg';
  jobs.push({ c: { name: path.basename(autostart), body: null, screen: [expect], ram: [] }, how, file: autostart });
}
for (const c of autostart ? [] : cases) {
  if (only && c.name !== only) continue;
  const prg = patch(c);
  for (const how of ['prg', 'd64']) jobs.push({ c, how, file: how === 'prg' ? prg : diskWith(prg, c.name) });
}
jobs.sort((a, b) => (b.how === 'd64') * (b.c.body || []).length - (a.how === 'd64') * (a.c.body || []).length);
const PARALLEL = Math.max(1, Math.min(Number(option('parallel', '4')), os.cpus().length));
let passed = 0;
let failed = 0;
let next = 0;
async function worker() {
  while (next < jobs.length) {
    const { c, how, file } = jobs[next++];
    const result = await runOnC64(c, file, how);
    const label = `${c.name} (${how === 'prg' ? 'injected' : 'KERNAL LOAD from D64'})`;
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

await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
