// The page's foresight of dravel (web/rules.js) against the built dravel:
// which specifications it takes and why it refuses one, the configuration
// a patched program carries, what a file is, a disk's directory and the
// program a name picks; the directory also against cc1541's listing, and
// what the quorin receives against the simulated C64.
//   node rules_test.mjs WEB_DIR DRAVEL C64_RECEIVED
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const [webDir, dravel, received] = process.argv.slice(2).map(a => path.resolve(a));
if (!webDir || !dravel || !received) {
  console.error('usage: node rules_test.mjs WEB_DIR DRAVEL C64_RECEIVED');
  process.exit(2);
}
const scope = {};
vm.runInNewContext(['keys.js', 'startup.js', 'rules.js'].map(f => fs.readFileSync(path.join(webDir, f), 'utf8')).join('\n') +
  '; this.rules = DravelRules; this.keys = DRAVEL_KEYS;', scope);
const { rules } = scope;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-rules-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
const failures = [];
const checked = {};
function check(group, what, ok, detail = '') {
  checked[group] = (checked[group] || 0) + 1;
  if (!ok) failures.push(`${group}: ${what}${detail ? `: ${detail}` : ''}`);
}

let seed = 7;
const random = n => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return (seed >>> 8) % n;
};
function body(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = random(256);
  return b;
}
let files = 0;
function file(bytes, name = `f${files++}.prg`) {
  const p = path.join(work, name);
  fs.writeFileSync(p, bytes);
  return p;
}
const prg = b => Buffer.concat([Buffer.from([0x01, 0x08]), b]);
function run(args) {
  const r = spawnSync(dravel, args, { cwd: work });
  return { status: r.status, stdout: r.stdout.toString(), stderr: r.stderr.toString(), out: r.stdout };
}
const patch = (input, specs) => run(['--', input, ...specs]);

// ---------------------------------------------------------------------------
// Specifications: dravel's verdict on each list, and the values it wrote.

const game = file(prg(body(300)), 'game.prg');
const MESSAGES = {
  'all-buttons-defined': s => `error: "${s}": all four buttons already defined\n`,
  'not-native': s => `error: "${s}": buttons can only be mapped to native ports (a or b)\n`,
  'second-switch': s => `error: "${s}": on/off line already specified\n`,
  'unknown-key': s => `error: "${s}": unknown key name: "${s.slice(3)}"\n`,
  malformed: () => '',
};
const specLists = [
  ['a0:on', 'b1:space'], ['A0:on'], ['a0:ON', 'b1:Space', 'a1:C=', 'b2:+'], ['a8:on'], ['a9:on'], ['a0'], ['a0:'],
  ['a0;on'], ['b1:spacebar'], ['c0:space'], ['z7:off', 'a0:space', 'a1:f1', 'a2:f3', 'a3:f5', 'a4:f7'],
  ['a0:on', 'a1:off'], ['a0:space', 'b7:return', 'b7:return', 'a0:on'], ['{0:on'], ['a0:o'], ['a0:onn'],
  ['z0:e', 'z1:off'], ['b7:locked', 'b6:unlocked', 'a0:shift', 'a1:stop'], ['a0:1'], ['-x'], ['a0:on', 'a0:off'],
];
const WORDS = ['on', 'off', 'ON', 'space', 'Return', 'f1', 'c=', 'plus', 'x', 'foo', '', 'cbm', '1', 'Off'];
for (let i = 0; i < 150; i++) {
  const list = [];
  for (let n = 1 + random(6); n > 0; n--) {
    list.push(String.fromCharCode(96 + random(28)) + String(random(10)) + (random(8) ? ':' : '') + WORDS[random(WORDS.length)]);
  }
  specLists.push(list);
}
for (const specs of specLists) {
  const want = rules.readSpecs(specs);
  const got = patch(game, specs);
  const label = specs.join(' ');
  if (want.refused) {
    check('specifications', label, got.status === 1 &&
      got.stderr === MESSAGES[want.refused.reason](want.refused.spec),
    `page: ${want.refused.reason} of "${want.refused.spec}", dravel: ${got.status} ${JSON.stringify(got.stderr)}`);
  } else {
    const carried = got.status === 0 ? rules.carried(new Uint8Array(got.out)) : null;
    const same = carried !== null && carried.buttons.length === want.buttons.length &&
      carried.buttons.every((b, k) => b.pin === want.buttons[k].pin && b.value === want.buttons[k].value) &&
      (carried.enable === null) === (want.enable === null) &&
      (want.enable === null || (carried.enable.pin === want.enable.pin && carried.enable.level === want.enable.level));
    check('specifications', label, same, `dravel: ${got.status} ${JSON.stringify(got.stderr)}`);
  }
}

// Suggestions are names dravel takes.
for (const [typed, first] of [['1', 'one'], ['spacebar', 'space'], ['retrun', 'return'], ['£', 'pound'],
  ['ctl', 'control'], ['f2', 'f1'], ['shft', 'shiftleft']]) {
  const s = rules.suggestKeys(typed, 3);
  check('suggestions', typed, s[0] === first && s.every(n => patch(game, [`a0:${n}`]).status === 0), s.join(' '));
}

// ---------------------------------------------------------------------------
// The configuration a patched program carries, and the programs that only
// look patched.

for (let i = 0; i < 40; i++) {
  const specs = [];
  const buttons = random(5);
  if (random(3)) specs.push(`${'abcdefghijklmnopqrstuvwxyz'[random(26)]}${random(8)}:${random(2) ? 'on' : 'off'}`);
  const names = Object.keys(rules.keyByName);
  for (let k = 0; k < buttons; k++) specs.push(`${'ab'[random(2)]}${random(8)}:${names[random(names.length)]}`);
  if (specs.length === 0) specs.push('a0:on');
  const original = file(prg(body([0, 1, 191, 192, 193, 1000, 51005][random(7)])));
  const patched = file(patch(original, specs).out);
  const carried = rules.carried(new Uint8Array(fs.readFileSync(patched)));
  const again = carried && rules.specsOf(carried);
  check('carried', specs.join(' '), again !== null &&
    Buffer.compare(patch(original, again).out, patch(original, specs).out) === 0, again && again.join(' '));
}
{
  const original = file(prg(body(500)));
  const patched = fs.readFileSync(file(patch(original, ['a0:on', 'b1:space']).out));
  // dravel sees a program as patched when patching it again keeps its size.
  const seenPatched = bytes => patch(file(bytes), ['a0:on']).out.length === bytes.length;
  const variants = [];
  for (let o = 2; o < 192; o++) {
    const v = Buffer.from(patched);
    v[o] ^= 0x01;
    variants.push([`byte ${o} changed`, v]);
  }
  const v = Buffer.from(patched);
  v.fill(0xea, 21, 24);
  variants.push(['a slot partly NOPs', v]);
  variants.push(['one byte shorter', patched.subarray(0, patched.length - 1)]);
  variants.push(['one byte longer', Buffer.concat([patched, Buffer.from([0])])]);
  for (const [what, bytes] of variants) {
    check('carried', what, (rules.carried(new Uint8Array(bytes)) !== null) === seenPatched(bytes));
  }
}

// ---------------------------------------------------------------------------
// What a file is: what dravel makes of each.

function cc1541(name, args) {
  const p = path.join(work, name);
  execFileSync('cc1541', ['-q', '-m', ...args, p]);
  return p;
}
const hello = file(prg(body(100)), 'hello.prg');
const d64 = cc1541('three.d64', ['-n', 'games', '-i', '01', '-f', 'boot', '-w', hello, '-f', 'intro', '-w', game,
  '-f', 'main', '-w', hello]);
const withErrors = file(Buffer.concat([fs.readFileSync(d64), Buffer.alloc(683, 1)]), 'errors.d64');
const d64Size = Buffer.alloc(174848);
d64Size[0] = 0x01;
d64Size[1] = 0x08;
const samples = {
  program: hello,
  'patched program': file(patch(hello, ['a0:on']).out),
  'largest body': file(prg(body(51005))),
  'body one too big': file(prg(body(51006))),
  'patched largest': file(patch(file(prg(body(51005))), ['a0:on']).out),
  'far too big': file(prg(body(60000))),
  empty: file(Buffer.alloc(0)),
  'one byte': file(Buffer.from([1])),
  'loads at $C000': file(Buffer.concat([Buffer.from([0x00, 0xc0]), body(50)])),
  zip: file(Buffer.concat([Buffer.from('PK\x03\x04'), body(100)])),
  t64: file(Buffer.concat([Buffer.from('C64 tape image file'), Buffer.alloc(100)])),
  tap: file(Buffer.concat([Buffer.from('C64-TAPE-RAW'), Buffer.alloc(100)])),
  crt: file(Buffer.concat([Buffer.from('C64 CARTRIDGE   '), Buffer.alloc(100)])),
  d64,
  'd64 with error bytes': withErrors,
  'd64 of 40 tracks': cc1541('forty.d64', ['-4', '-f', 'x', '-w', hello]),
  'd64 of 40 tracks, DolphinDOS': cc1541('dolphin.d64', ['-5', '-f', 'x', '-w', hello]),
  d81: cc1541('disk.d81', ['-f', 'x', '-w', hello]),
  d71: cc1541('disk.d71', ['-f', 'x', '-w', hello]),
  'a D64 of the size, no header': file(d64Size),
};
execFileSync('cc1541', ['-q', '-f', 'x', '-w', hello, '-g', path.join(work, 'disk.g64'), path.join(work, 'for-g64.d64')]);
samples.g64 = path.join(work, 'disk.g64');
const LOOKS = { zip: 'zip', t64: 't64', tap: 'tap', crt: 'crt', d71: 'd71', g64: 'g64', empty: 'empty' };
for (const [what, p] of Object.entries(samples)) {
  const bytes = fs.readFileSync(p);
  const page = rules.identify(new Uint8Array(bytes));
  const got = patch(p, ['a0:on']);
  const loadAddress = /^error: .*: load address \$[0-9A-F]{4} not supported\n$/.test(got.stdout);
  const tooBig = /^error: .*: too big to be patched \(\d+ blocks\)\n$/.test(got.stdout);
  const dravelSays = got.status === 0 ? (got.out.length === bytes.length && page.kind === 'disk' ? 'disk' : 'program')
    : loadAddress ? 'load-address' : tooBig ? 'too-big' : `refused: ${got.stdout}${got.stderr}`;
  check('files', what, page.kind === dravelSays, `page: ${page.kind}, dravel: ${dravelSays}`);
  if (LOOKS[what]) check('files', `${what} named`, page.looks === LOOKS[what], page.looks);
}

// ---------------------------------------------------------------------------
// Directories: the listing against cc1541's, the programs against
// dravel's list of them, and the program each name picks against the one
// dravel patches.

// cc1541 prints a listing as LOAD"$",8 shows it after what it wrote.
// A 40-track disk's BAM is read as its DOS keeps it.
function listing(image, bam = []) {
  const out = execFileSync('cc1541', ['-m', ...bam, image]).toString().replace(/\x1b\[[0-9]*m/g, '');
  const lines = out.split('\n').filter(l => /^\d+ +"/.test(l));
  const free = /^(\d+) blocks free\./m.exec(out);
  return { entries: lines.slice(1).map(l => /^(\d+)\s+"(.*)"\s*(\*?)(\w{3})(<?)/.exec(l)), free: free && Number(free[1]) };
}
const images = {
  'three programs': d64,
  'programs among other files': cc1541('mixed.d64', ['-n', 'mixed', '-f', 'notes', '-T', 'SEQ', '-w', hello,
    '-f', 'art', '-L', '-f', 'locked', '-P', '-w', hello, '-f', 'open', '-O', '-w', hello, '-f', 'intro', '-w', game,
    '-f', 'intro', '-N', '-w', hello, '-f', 'in*', '-w', hello, '-f', 'a#22b', '-w', hello, '-f', '#c1#c2c', '-w', hello]),
  'forty tracks': samples['d64 of 40 tracks'],
  'forty tracks, DolphinDOS': samples['d64 of 40 tracks, DolphinDOS'],
  d81: cc1541('two.d81', ['-n', 'big', '-f', 'first', '-w', hello, '-f', 'second', '-w', file(prg(body(20000)))]),
  'nine entries, two directory blocks': cc1541('nine.d64', ['-f', '1', '-w', hello, '-f', '2', '-w', hello,
    '-f', '3', '-w', hello, '-f', '4', '-w', hello, '-f', '5', '-w', hello, '-f', '6', '-w', hello, '-f', '7', '-w', hello,
    '-f', '8', '-w', hello, '-f', '9', '-w', game]),
};
for (const [what, image] of Object.entries(images)) {
  const bytes = new Uint8Array(fs.readFileSync(image));
  const dir = rules.readDirectory(bytes);
  const cc = listing(image, { 'forty tracks': ['-4'], 'forty tracks, DolphinDOS': ['-5'] }[what]);
  check('directory', `${what}: blocks free`, dir.blocksFree === cc.free, `${dir.blocksFree} vs ${cc.free}`);
  check('directory', `${what}: entries`, dir.entries.length === cc.entries.length,
    `${dir.entries.map(e => e.name).join(',')} vs ${cc.entries.map(e => e && e[2]).join(',')}`);
  check('directory', `${what}: names`, dir.entries.map(e => e.name.toLowerCase()).join('/') ===
    cc.entries.map(e => e && e[2].toLowerCase()).join('/'));
  dir.entries.forEach((e, k) => {
    const c = cc.entries[k] || [];
    check('directory', `${what}: entry ${k}`, e.blocks === Number(c[1]) && e.type === (c[4] || '').toUpperCase() &&
      e.locked === (c[5] === '<') && e.closed === (c[3] !== '*'), `${JSON.stringify(e.name)} ${e.blocks} ${e.type} vs ${c[0]}`);
  });
  // dravel lists its programs when the name matches none.
  const none = run([`${image}:no such program`, 'a0:on']);
  const list = /name one of its programs: (.*)\n$/.exec(none.stderr);
  check('directory', `${what}: programs`, list && list[1] === dir.entries.filter(e => e.program).map(e => `"${e.typed}"`).join(', '),
    none.stderr);
  // Each program by its typed name, and the default: the entry the page
  // expects is the one dravel patched, and nothing else changed.
  for (const pattern of [null, ...dir.entries.filter(e => e.program).map(e => e.typed), 'IN*', 'I?TRO', '?', '*']) {
    const picked = rules.pick(dir, pattern);
    const got = run([pattern === null ? image : `${image}:${pattern}`, 'a0:on']);
    const label = `${what}: ${pattern === null ? 'the default' : `"${pattern}"`}`;
    if (picked === null || !picked.hasBlocks) {
      check('directory', `${label} refused`, got.status === 1, `${got.status} ${got.stderr}`);
      continue;
    }
    const after = rules.readDirectory(new Uint8Array(got.out));
    const patchedNow = after ? after.entries.filter(e => rules.carried(rules.readFile(after, e) || new Uint8Array(0))) : [];
    check('directory', label, got.status === 0 && patchedNow.length === 1 && patchedNow[0].offset === picked.offset,
      `${got.status} ${got.stderr} page: ${picked.typed}, dravel: ${patchedNow.map(e => e.typed).join(',')}`);
    // The program read off the image and patched as a file of its own is
    // what dravel put on the image.
    const original = rules.readFile(dir, picked);
    const alone = original && patch(file(Buffer.from(original)), ['a0:on']);
    check('directory', `${label}: read back`, alone && alone.status === 0 && patchedNow.length === 1 &&
      Buffer.compare(alone.out, Buffer.from(rules.readFile(after, patchedNow[0]))) === 0);
  }
}

// ---------------------------------------------------------------------------
// What the quorin receives, against the simulated C64 running dravel's
// output.

const configurations = [['a0:on', 'b1:space'], ['z7:off'], ['b7:return'], ['a0:on', 'a1:a', 'a2:b', 'b3:c', 'b4:runstop'],
  ['c3:on', 'a0:space', 'a7:c=', 'b0:f7', 'b7:locked'], ['a0:unlocked', 'y7:off']];
const patchedFiles = configurations.map(specs => file(patch(game, specs).out));
const simulated = execFileSync(received, patchedFiles).toString().trim().split('\n');
configurations.forEach((specs, k) => {
  const bytes = rules.received(rules.readSpecs(specs)).flat();
  check('received', specs.join(' '), simulated[k] === `${bytes.join(' ')} bits ${bytes.length * 8}`,
    `${simulated[k]} vs ${bytes.join(' ')}`);
});

if (failures.length > 0) {
  console.error(failures.join('\n'));
  console.error(`rules.js: ${failures.length} disagreements with dravel`);
  process.exit(1);
}
console.log(`rules.js agrees with dravel: ${Object.entries(checked).map(([g, n]) => `${n} ${g}`).join(', ')}`);
