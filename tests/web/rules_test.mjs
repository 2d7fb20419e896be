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
import { t64 } from '../support/t64.mjs';

const [webDir, dravel, received] = process.argv.slice(2).map(a => path.resolve(a));
if (!webDir || !dravel || !received) {
  console.error('usage: node rules_test.mjs WEB_DIR DRAVEL C64_RECEIVED');
  process.exit(2);
}
const scope = { TextEncoder };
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
// What dravel does with a file, and with a name on an image: the page's
// foresight as the exit status and the very message dravel writes, and
// for a patched image the entry dravel patched.

function cc1541(name, args) {
  const p = path.join(work, name);
  execFileSync('cc1541', ['-q', '-m', ...args, p]);
  return p;
}

const SUPPORTED = 'dravel patches programs on D64, D71 and D81 disk images and T64 tape archives';
const hex4 = n => `$${n.toString(16).toUpperCase().padStart(4, '0')}`;
const escape = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// What the page expects of dravel for the file at `p` and the name
// `pattern` on it (null: none): the status and each message (text, or a
// pattern where dravel names what the page does not know), and for an
// image the entry patched and the program on it.
function foreseen(p, pattern) {
  const bytes = new Uint8Array(fs.readFileSync(p));
  const id = rules.identify(bytes);
  const fail = (stream, message) => ({ status: 1, kind: id.kind, [stream]: message });
  if (id.kind === 'unsupported') {
    return fail('stderr', new RegExp(`^error: ${escape(p)}: an? ${id.what} [^\\n]*is not supported; ${SUPPORTED}\\n$`));
  }
  if (id.kind === 'load-address') return fail('stdout', `error: ${p}: load address ${hex4(id.load)} not supported\n`);
  if (id.kind === 'too-big') return fail('stdout', new RegExp(`^error: ${escape(p)}: too big to be patched \\(\\d+ blocks\\)\\n$`));
  if (id.kind === 'program') return { status: 0, kind: 'program' };
  const dir = rules.readDirectory(bytes);
  const v = rules.verdict(dir, pattern);
  const where = dir.kind === 'tape' ? 'in the archive' : 'on the disk';
  const name = v.entry && `"${v.entry.typed}"`;
  const programs = dir.entries.filter(e => e.program).map(e => `"${e.typed}"`).join(', ');
  switch (v.refused) {
    case null: return { status: 0, kind: id.kind, dir, entry: v.entry, file: v.file };
    case 'damaged': return fail('stderr',
      new RegExp(`^error: ${escape(p)}: damaged image: [^\\n]*; repair the (disk|archive) before patching on it\\n$`));
    case 'no-program': return fail('stderr', programs === '' ? `error: ${p}: no program ${where} to patch\n`
      : `error: ${p}: no program "${pattern}" ${where}; name one of its programs: ${programs}\n`);
    case 'never-closed': return fail('stderr', `error: ${p}: the program ${name} was never closed (it lists as *PRG) and ` +
      `LOAD"${pattern ?? '*'}",8 fails on it; name another one\n`);
    case 'no-blocks': return fail('stderr',
      `error: ${p}: the program ${name} has no blocks on the disk, only its name in the directory; name another one\n`);
    case 'unreadable': return fail('stderr', new RegExp(`^error: ${escape(p)}: the (program ${escape(name)}|directory) is on ` +
      'a block marked unreadable, track \\d+ sector \\d+ \\(error byte \\d+\\): the drive could not read it; patch a good ' +
      'copy of the disk\\n$'));
    case 'load-address': return fail('stdout', `error: ${p}:${v.entry.typed}: load address ${hex4(v.program.load)} not supported\n`);
    case 'too-big': return fail('stdout',
      new RegExp(`^error: ${escape(`${p}:${v.entry.typed}`)}: too big to be patched \\(\\d+ blocks\\)\\n$`));
  }
  throw new Error(`no message foreseen for ${v.refused}`);
}

// dravel on the file and name; what it did against what the page foresaw.
// A patched image has one patched program, on the entry the page
// expected, holding what the program read off the image by the page
// gives patched on its own. The patched image, when there is one.
let outputs = 0;
function patchedAs(group, label, p, pattern) {
  const want = foreseen(p, pattern);
  const out = path.join(work, `out${outputs++}`);
  const got = run(['-o', out, pattern === null ? p : `${p}:${pattern}`, 'a0:on']);
  const same = (m, text) => (m === undefined ? text === '' : typeof m === 'string' ? text === m : m.test(text));
  const said = `dravel: ${got.status} ${JSON.stringify(got.stdout + got.stderr)}`;
  if (want.status === 1) {
    check(group, `${label}: refused`, got.status === 1 && same(want.stdout, got.stdout) && same(want.stderr, got.stderr),
      `page: ${want.kind} ${String(want.stdout || want.stderr)}, ${said}`);
    return null;
  }
  const bytes = got.status === 0 ? new Uint8Array(fs.readFileSync(out)) : new Uint8Array(0);
  const outKind = rules.identify(bytes).kind;
  check(group, `${label}: patched`, got.status === 0 && got.stdout === '' && got.stderr === '' && outKind === want.kind,
    `page: a ${want.kind}${want.entry ? ` "${want.entry.typed}"` : ''}, ${said}, out: ${outKind}`);
  if (got.status !== 0 || !want.entry) return null;
  const after = rules.readDirectory(bytes);
  const patchedNow = after ? after.entries.filter(e => rules.carried(rules.readFile(after, e) || new Uint8Array(0))) : [];
  check(group, `${label}: the entry patched`, patchedNow.length === 1 && patchedNow[0].offset === want.entry.offset,
    `page: ${want.entry.typed}, dravel: ${patchedNow.map(e => e.typed).join(',')}`);
  const alone = patch(file(Buffer.from(want.file)), ['a0:on']);
  check(group, `${label}: read back`, alone.status === 0 && patchedNow.length === 1 &&
    Buffer.compare(alone.out, Buffer.from(rules.readFile(after, patchedNow[0]))) === 0);
  return out;
}

// ---------------------------------------------------------------------------
// What a file is: what dravel makes of each.

const hello = file(prg(body(100)), 'hello.prg');
const d64 = cc1541('three.d64', ['-n', 'games', '-i', '01', '-f', 'boot', '-w', hello, '-f', 'intro', '-w', game,
  '-f', 'main', '-w', hello]);
const forty = cc1541('forty.d64', ['-4', '-f', 'x', '-w', hello]);
const d71 = cc1541('disk.d71', ['-f', 'x', '-w', hello]);
const d81 = cc1541('disk.d81', ['-f', 'x', '-w', hello]);
const withErrors = (image, errors) => Buffer.concat([fs.readFileSync(image), Buffer.alloc(fs.statSync(image).size / 256, errors)]);
const sized = (size, start = []) => {
  const b = Buffer.alloc(size);
  Buffer.from(start).copy(b);
  return b;
};
const signed = (text, n = 200) => Buffer.concat([Buffer.from(text, 'latin1'), body(n)]);
const linkedElsewhere = Buffer.from(fs.readFileSync(d64));
linkedElsewhere[357 * 256 + 1] = 4;  // 18/0 links to 18/4; the drive reads 18/1 all the same
execFileSync('cc1541', ['-q', '-f', 'x', '-w', hello, '-g', path.join(work, 'disk.g64'), path.join(work, 'for-g64.d64')]);
fs.mkdirSync(path.join(work, 'p00'));
execFileSync('cbmconvert', ['-P', '-v0', hello], { cwd: path.join(work, 'p00') });
const tape = t64([{ name: 'GAME', file: prg(body(700)) }]);
const samples = {
  program: hello,
  'patched program': file(patch(hello, ['a0:on']).out),
  'largest body': file(prg(body(51005))),
  'body one too big': file(prg(body(51006))),
  'patched largest': file(patch(file(prg(body(51005))), ['a0:on']).out),
  'far too big': file(prg(body(60000))),
  'larger than any image, at $0801': file(sized((4 << 20) + 1, [0x01, 0x08])),
  empty: file(Buffer.alloc(0)),
  'one byte': file(Buffer.from([1])),
  'loads at $C000': file(Buffer.concat([Buffer.from([0x00, 0xc0]), body(50)])),
  zip: file(Buffer.concat([Buffer.from('PK\x03\x04'), body(100)])),
  t64: file(tape),
  't64, "C64 tape image file"': file(Buffer.concat([Buffer.from('C64 tape image file'), tape.subarray(19)])),
  't64, "C64S tape file"': file(Buffer.concat([Buffer.from('C64S tape file\0\0\0\0\0\0'), tape.subarray(20)])),
  't64 of a header only': file(signed('C64S tape image file', 44)),
  't64 shorter than its header': file(signed('C64S tape image file', 43)),
  d64,
  'd64 with error bytes': file(withErrors(d64, 1)),
  'd64 of 40 tracks': forty,
  'd64 of 40 tracks, DolphinDOS': cc1541('dolphin.d64', ['-5', '-f', 'x', '-w', hello]),
  'd64 of 42 tracks': file(Buffer.concat([fs.readFileSync(forty), Buffer.alloc(2 * 17 * 256)])),
  'd64 whose BAM links elsewhere': file(linkedElsewhere),
  'a D64 of the size, no header': file(sized(174848, [0x01, 0x08])),
  d71,
  'd71 with error bytes': file(withErrors(d71, 0)),
  d81,
  'a D81 of the size, no 1581 BAM': file(sized(819200)),
  g64: path.join(work, 'disk.g64'),
  g71: file(signed('GCR-1571\0')),
  nib: file(signed('MNIB-1541-RAW\x03')),
  x64: file(Buffer.concat([signed('C\x15\x41\x64\x01\x02', 58), fs.readFileSync(d64)])),
  p00: path.join(work, 'p00', fs.readdirSync(path.join(work, 'p00'))[0]),
  tap: file(signed('C64-TAPE-RAW\x01')),
  crt: file(signed('C64 CARTRIDGE   ')),
  d80: file(sized(533248)),
  d82: file(sized(1066496)),
  d1m: file(sized(829440)),
  d2m: file(sized(1658880)),
  d4m: file(sized(3317760)),
};
const KINDS = {
  empty: 'empty', zip: 'zip', 't64 shorter than its header': 't64', 'a D81 of the size, no 1581 BAM': 'foreign-d81',
  g64: 'g64', g71: 'g71', nib: 'nib', x64: 'x64', p00: 'p00', tap: 'tap', crt: 'crt',
  d80: 'd80', d82: 'd82', d1m: 'd1m', d2m: 'd2m', d4m: 'd4m',
};
for (const [what, p] of Object.entries(samples)) {
  patchedAs('files', what, p, null);
  const page = rules.identify(new Uint8Array(fs.readFileSync(p)));
  if (KINDS[what]) check('files', `${what} named`, page.looks === KINDS[what], `${page.kind} ${page.looks}`);
}

// ---------------------------------------------------------------------------
// Directories: a disk's listing against cc1541's, an archive's against
// the files it was made of; the programs against dravel's list of them;
// and for each name (and none) what dravel does, the entry it patches.

// cc1541 prints a listing as LOAD"$",8 shows it after what it wrote
// (a D71 as the 1571 lists it in its own mode). A 40-track disk's BAM is
// read as its DOS keeps it.
function listing(image, bam = []) {
  const out = execFileSync('cc1541', ['-m', ...bam, image]).toString().replace(/\x1b\[[0-9]*m/g, '');
  const lines = out.split('\n').filter(l => /^\d+ +"/.test(l));
  const free = /^(\d+) blocks free\./m.exec(out);
  return { entries: lines.slice(1).map(l => /^(\d+)\s+"(.*)"\s*(\*?)(\w{3})(<?)/.exec(l)), free: free && Number(free[1]) };
}
const big = file(prg(body(20000)), 'big.prg');
const sixteen = file(prg(body(300)), 'sixteen.prg');
const high = file(Buffer.concat([Buffer.from([0x00, 0xc0]), body(300)]), 'high.prg');
const huge = file(prg(body(52000)), 'huge.prg');
const programsFirstUnclosed = cc1541('unclosed.d64', ['-f', 'splat', '-O', '-w', hello, '-f', 'big', '-w', game,
  '-f', 'splat', '-w', hello]);
const unreadable = cc1541('unreadable.d64', ['-f', 'boot', '-w', hello, '-f', 'intro', '-w', game]);
// An error byte of 5 (23, READ ERROR) on the first block of INTRO.
const badBlock = withErrors(unreadable, 1);
{
  const intro = rules.readDirectory(new Uint8Array(fs.readFileSync(unreadable))).entries.find(e => e.typed === 'INTRO');
  const zoned = t => (t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17);
  let index = intro.sector;
  for (let t = 1; t < intro.track; t++) index += zoned(t);
  badBlock[683 * 256 + index] = 5;
}
const disks = {
  'three programs': { image: d64 },
  'programs among other files': { image: cc1541('mixed.d64', ['-n', 'mixed', '-f', 'notes', '-T', 'SEQ', '-w', hello,
    '-f', 'art', '-L', '-f', 'locked', '-P', '-w', hello, '-f', 'open', '-O', '-w', hello, '-f', 'intro', '-w', game,
    '-f', 'intro', '-N', '-w', hello, '-f', 'in*', '-w', hello, '-f', 'a#22b', '-w', hello, '-f', '#c1#c2c', '-w', hello,
    '-f', 'sixteen-chars-ab', '-w', sixteen, '-f', 'bo', '-w', hello, '-f', 'high', '-w', high]) },
  'the first program never closed': { image: programsFirstUnclosed },
  'a program on an unreadable block': { image: file(badBlock, 'unreadable-errors.d64'), listed: unreadable },
  'forty tracks': { image: samples['d64 of 40 tracks'], bam: ['-4'] },
  'forty tracks, DolphinDOS': { image: samples['d64 of 40 tracks, DolphinDOS'], bam: ['-5'] },
  'forty-two tracks': { image: samples['d64 of 42 tracks'], listed: forty, bam: ['-4'] },
  d81: { image: cc1541('two.d81', ['-n', 'big', '-f', 'first', '-w', hello, '-f', 'second', '-w', big,
    '-f', 'behind', '-w', hello, '-f', 'open', '-O', '-w', hello, '-f', 'huge', '-w', huge]) },
  'nine entries, two directory blocks': { image: cc1541('nine.d64', ['-f', '1', '-w', hello, '-f', '2', '-w', hello,
    '-f', '3', '-w', hello, '-f', '4', '-w', hello, '-f', '5', '-w', hello, '-f', '6', '-w', hello, '-f', '7', '-w', hello,
    '-f', '8', '-w', hello, '-f', '9', '-w', game]) },
  d71: { image: d71 },
  'd71, a program across both sides': { image: cc1541('sides.d71', ['-n', 'double', '-f', 'boot', '-w', hello,
    '-f', 'fill', '-T', 'SEQ', '-w', file(body(160000)), '-f', 'game', '-w', big, '-f', 'open', '-O', '-w', hello,
    '-f', 'intro', '-w', game]) },
  'd71, the first program never closed': { image: cc1541('unclosed.d71', ['-f', 'open', '-O', '-w', hello,
    '-f', 'game', '-w', game]) },
};
const PATTERNS = ['IN*', 'I?TRO', 'INTRO?', 'BO?', '?', '*', '*ND', 'S*D', 'SIXTEEN-CHARS-ABC', 'SIXTEEN-CHARS-A',
  'G*E', '*E', 'B*', 'H*', '?\u00c2*'];
function patterns(dir) {
  return [null, ...dir.entries.filter(e => e.prg).map(e => e.typed), ...PATTERNS];
}
for (const [what, { image, listed = image, bam }] of Object.entries(disks)) {
  const dir = rules.readDirectory(new Uint8Array(fs.readFileSync(image)));
  const cc = listing(listed, bam);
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
  patchedAs('directory', `${what}: no such program`, image, 'no such program');
  for (const pattern of patterns(dir)) {
    patchedAs('directory', `${what}: ${pattern === null ? 'the default' : `"${pattern}"`}`, image, pattern);
  }
}

// Tape archives: the files as the archive was made of them, and as
// cbmconvert takes them out where it reads the end addresses right.
const gameFile = fs.readFileSync(game);
const intro = prg(body(600)), tools = prg(body(900)), tune = Buffer.concat([Buffer.from([0x00, 0x10]), body(400)]);
const lower = Buffer.from('game\0\0\0\0\0\0\0\0\0\0\0\0', 'latin1');
const shifted = Buffer.from([0xc7, 0xc1, 0xcd, 0xc5, ...Buffer.alloc(12, 0xa0)]);
const tapes = {
  'three programs': { entries: [{ name: 'INTRO', file: intro }, { name: 'GAME', file: gameFile },
    { name: 'TOOLS', file: tools }], readBack: true },
  'the wrong end address': { entries: [{ name: 'GAME', file: gameFile, end: 0xc3c6 },
    { name: 'INTRO', file: intro, end: 0x0801 }] },
  'data in another order': { entries: [{ name: 'INTRO', file: intro }, { name: 'GAME', file: gameFile },
    { name: 'TOOLS', file: tools }], order: [2, 0, 1] },
  'other entries, names as they come': { entries: [{ name: 'TUNE', file: tune }, { name: 'SNAP', file: intro, type: 3 },
    { name: lower, file: intro }, { name: shifted, file: gameFile },
    { name: 'SIXTEEN-CHARS-AB', file: tools, slot: 5 }], room: 6 },
  'room for one, said as 0': { entries: [{ name: 'GAME', file: gameFile }], room: 0, space: 1,
    signature: 'C64 tape image file' },
  'a patched program': { entries: [{ name: 'GAME', file: patch(game, ['a2:off', 'b3:f7']).out }] },
  'data said to lie outside': { entries: [{ name: 'GAME', file: gameFile },
    { name: 'INTRO', file: intro, dataAt: 10 }] },
  'more entries used than it has room for': { entries: [{ name: 'GAME', file: gameFile }], used: 5 },
  'room for entries past its end': { entries: [], room: 100, space: 0 },
};
for (const [what, { entries, readBack, ...options }] of Object.entries(tapes)) {
  const bytes = t64(entries, options);
  const image = file(bytes, `${what.replace(/\W+/g, '-')}.t64`);
  const dir = rules.readDirectory(new Uint8Array(bytes));
  const made = entries.filter(e => e.dataAt === undefined);
  const damaged = entries.length > made.length || options.used > (options.room ?? 4) || options.room === 100;
  check('tape', `${what}: read`, dir !== null && dir.kind === 'tape' && dir.damaged === (options.used > 0 || options.room === 100));
  if (!damaged) {
    const inTable = [...entries].sort((a, b) => (a.slot ?? entries.indexOf(a)) - (b.slot ?? entries.indexOf(b)));
    check('tape', `${what}: entries`, dir.entries.length === inTable.length &&
      dir.entries.every((e, k) => Buffer.compare(Buffer.from(rules.readFile(dir, e)), inTable[k].file) === 0 &&
        e.program === ((inTable[k].type ?? 1) === 1)), dir.entries.map(e => `${e.typed} ${e.length}`).join(', '));
  }
  if (readBack) {
    const files = fs.mkdtempSync(path.join(work, 'cbmconvert-'));
    execFileSync('cbmconvert', ['-N', '-v0', '-t', image], { cwd: files });
    check('tape', `${what}: as cbmconvert takes the files out`, dir.entries.every(e =>
      Buffer.compare(fs.readFileSync(path.join(files, `${e.name.toLowerCase()}.prg`)), Buffer.from(rules.readFile(dir, e))) === 0));
  }
  patchedAs('tape', `${what}: no such program`, image, 'no such program');
  for (const pattern of dir ? patterns(dir) : [null]) {
    const out = patchedAs('tape', `${what}: ${pattern === null ? 'the default' : `"${pattern}"`}`, image, pattern);
    if (readBack && out && pattern === 'GAME') {
      const files = fs.mkdtempSync(path.join(work, 'cbmconvert-'));
      execFileSync('cbmconvert', ['-N', '-v0', '-t', out], { cwd: files });
      const after = rules.readDirectory(new Uint8Array(fs.readFileSync(out)));
      check('tape', `${what}: the patched archive as cbmconvert takes it apart`, after.entries.every(e =>
        Buffer.compare(fs.readFileSync(path.join(files, `${e.name.toLowerCase()}.prg`)), Buffer.from(rules.readFile(after, e))) === 0) &&
        Buffer.compare(fs.readFileSync(path.join(files, 'game.prg')), patch(game, ['a0:on']).out) === 0);
    }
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
