// The page (scripts/build-web) in one browser engine, opened from file://:
// for each case of the table it chooses the file (a program, a disk image,
// a ZIP archive), picks the program on it, fills in the specifications,
// presses Patch, takes the download and compares exit status, messages and
// bytes with the native dravel's for the same arguments, or checks the
// page's own refusal and words. Then a player's whole job (a ZIP dropped,
// the second program picked, a line given twice refused, the patched disk,
// the settings found again after a reload), the page's requests (its own
// files only), and screenshots at 1280x800 and 390x844 with Patch and its
// result in view. In Chromium also from a local server, axe-core in the
// page's states and schemes, the keyboard alone, and a phone's width.
//   node web_page.mjs --engine chromium|firefox|webkit --page DIR --dravel PATH
//     [--shots DIR] [--chromium PATH] [--firefox PATH] [--webkit-driver PATH] [--minibrowser PATH]
// WebKit needs an X server: run it under xvfb-run.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { t64 } from '../support/t64.mjs';
import { findOnPath, launchChromium, launchFirefox, launchWebKit, option, serve } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const engine = option('engine', 'chromium');
const pageDir = option('page');
const dravel = option('dravel') && path.resolve(option('dravel'));
const shots = option('shots') && path.resolve(option('shots'));
if (!pageDir || !dravel || !['chromium', 'firefox', 'webkit'].includes(engine)) {
  console.error('usage: node web_page.mjs --engine chromium|firefox|webkit --page DIR --dravel PATH [--shots DIR]');
  process.exit(2);
}
const pageRoot = fs.realpathSync(pageDir);
const pageUrl = pathToFileURL(pageRoot).href + '/';

const work = fs.mkdtempSync(path.join(os.tmpdir(), `dravel-web-${engine}-`));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

const trace = process.argv.includes('--trace') ? what => console.error(`${engine}: ${what}`) : () => {};
const failures = [];
function check(what, ok, detail = '') {
  if (!ok) failures.push(`${engine}: ${what}${detail ? `: ${detail}` : ''}`);
}

// ---------------------------------------------------------------------------
// The files: programs at the edges, one patched before, disk images and
// tape archives with several programs, ZIP archives, and the files dravel
// refuses.

function body(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}
function write(name, bytes) {
  const file = path.join(work, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  return file;
}
const program = (name, load, bytes) => write(name, Buffer.concat([Buffer.from([load & 0xff, load >> 8]), bytes]));
function cc1541(name, args) {
  const file = path.join(work, name);
  execFileSync('cc1541', ['-q', ...args, file]);
  return file;
}
function zip(name, dir) {
  const file = path.join(work, name);
  execFileSync('7z', ['a', '-tzip', file, '.'], { cwd: path.join(work, dir), stdio: 'ignore' });
  return file;
}
const f = {
  hello: write('hello.prg', fs.readFileSync(path.join(root, 'examples/hello.prg'))),
  body0: program('empty.prg', 0x0801, body(0, 1)),
  body191: program('body 191.prg', 0x0801, body(191, 2)),
  body192: program('body192.prg', 0x0801, body(192, 3)),
  body51005: program('largest.prg', 0x0801, body(51005, 4)),
  body51006: program('too-big.prg', 0x0801, body(51006, 5)),
  c000: program('c000.prg', 0xc000, body(100, 6)),
  game: program('game.prg', 0x0801, body(1000, 7)),
  short: write('one-byte.prg', Buffer.from([1])),
  empty: write('nothing.prg', Buffer.alloc(0)),
  tap: write('game.tap', Buffer.concat([Buffer.from('C64-TAPE-RAW\x01'), Buffer.alloc(1000)])),
};
f.disk = cc1541('games.d64', ['-n', 'games', '-i', '01', '-f', 'boot', '-w', f.hello, '-f', 'intro', '-w', f.game,
  '-f', 'main', '-w', f.body191]);
f.d81 = cc1541('big.d81', ['-n', 'big', '-f', 'first', '-w', f.hello, '-f', 'second', '-w', f.body192]);
f.d71 = cc1541('double.d71', ['-n', 'double', '-f', 'intro', '-w', f.hello, '-f', 'game', '-w', f.game]);
f.unclosed = cc1541('unclosed.d64', ['-f', 'splat', '-O', '-w', f.hello, '-f', 'game', '-w', f.game]);
cc1541('for-g64.d64', ['-f', 'x', '-w', f.hello, '-g', path.join(work, 'disk.g64')]);
f.g64 = path.join(work, 'disk.g64');
// The game's end address as old converters wrote it: the data's length
// comes from where the next file's begins.
f.t64 = write('tapes.t64', t64([{ name: 'INTRO', file: fs.readFileSync(f.hello) },
  { name: 'GAME', file: fs.readFileSync(f.game), end: 0xc3c6 }, { name: 'TOOLS', file: fs.readFileSync(f.body191) }]));
f.patched = path.join(work, 'game-dravel.prg');
execFileSync(dravel, ['-o', f.patched, f.game, 'a0:on', 'b1:space']);
f.patchedDisk = path.join(work, 'carried.d64');
execFileSync(dravel, ['-o', f.patchedDisk, `${f.disk}:INTRO`, 'a2:off', 'b3:f7', 'a1:space']);
write('zip1/games/games.d64', fs.readFileSync(f.disk));
write('zip1/games/readme.txt', 'Have fun.\n');
f.gamesZip = zip('games.zip', 'zip1');
write('zip2/a/hello.prg', fs.readFileSync(f.hello));
write('zip2/b/game.prg', fs.readFileSync(f.game));
f.twoZip = zip('two.zip', 'zip2');
write('zip3/readme.txt', 'Only words.\n');
f.noC64Zip = zip('words.zip', 'zip3');
write('zip4/disk/double.d71', fs.readFileSync(f.d71));
write('zip4/tape/tapes.t64', fs.readFileSync(f.t64));
f.d71t64Zip = zip('d71-and-t64.zip', 'zip4');

// name, file, the specifications typed, and what else the case holds:
// `given` what dravel is given for them, `pick` the program on the disk
// (its typed name, also what the command line names), `chosen` the one
// the page takes without a click, `member` the file chosen in an archive
// and `native` the file it is, `carried` what the
// form shows once the program is chosen, `info` the page's words on the
// file, `note` its words beside dravel's refusal, `pageRefuses` its own
// refusal, when it does not run dravel.
const cases = [
  ['example', f.hello, 'a0:on b1:space'],
  ['body_0', f.body0, 'a0:on b1:space'],
  ['body_191', f.body191, 'b7:return'],
  ['body_192', f.body192, 'z7:off a1:f1'],
  ['body_51005', f.body51005, 'a0:on b1:space'],
  ['four_buttons_and_switch', f.game, 'c3:on a0:space a7:c= b0:f7 b7:runstop'],
  ['capitals_taken_in_lower_case', f.game, 'A0:ON A1:CTRL B2:Shift', { given: 'a0:on a1:ctrl b2:shift' }],
  ['aliases', f.game, 'a0:on a1:+ b2:cbm b3:stop'],
  ['disk_image', f.disk, 'a0:on b1:space'],
  ['disk_second_program', f.disk, 'a0:on b1:return', { pick: 'INTRO' }],
  ['d81_second_program', f.d81, 'b0:f1', { pick: 'SECOND' }],
  ['d71_second_program', f.d71, 'a0:on b1:space', { pick: 'GAME' }],
  ['t64', f.t64, 'a0:on b1:space'],
  ['t64_program_with_a_wrong_end_address', f.t64, 'b7:return', { pick: 'GAME' }],
  ['disk_first_program_never_closed', f.unclosed, 'a0:on b1:space', { chosen: 'GAME' }],
  ['patched_disk_shows_what_it_carries', f.patchedDisk, 'a0:on b1:space', { pick: 'INTRO', carried: 'a2:off b3:f7 a1:space' }],
  ['repatched', f.patched, 'a0:off b1:return', { carried: 'a0:on b1:space' }],
  ['repatched_unchanged', f.patched, 'a0:on b1:space', { carried: 'a0:on b1:space' }],
  ['zip_holding_a_disk', f.gamesZip, 'a0:on b1:space', { pick: 'INTRO', native: f.disk }],
  ['zip_holding_two_programs', f.twoZip, 'b1:space', { member: 'b/game.prg', native: f.game }],
  ['zip_holding_a_d71', f.d71t64Zip, 'a0:on b1:space', { member: 'disk/double.d71', native: f.d71, pick: 'GAME' }],
  ['zip_holding_a_t64', f.d71t64Zip, 'a0:on b1:space', { member: 'tape/tapes.t64', native: f.t64, pick: 'GAME' }],
  ['zip_holding_no_c64_file', f.noC64Zip, 'a0:on', { info: /holds no \.prg, \.d64, \.d71, \.d81 or \.t64 file \(it holds readme\.txt\)/,
    pageRefuses: /^Choose a program first\.$/ }],
  ['load_address', f.c000, 'a0:on', { info: /loads at \$C000, not at \$0801/ }],
  ['too_big', f.body51006, 'a0:on', { info: /too big: its program is 51006 bytes/ }],
  ['shorter_than_a_load_address', f.short, 'a0:on', { info: /a single byte/ }],
  ['empty_file', f.empty, 'a0:on', { info: /is empty \(0 bytes\)/ }],
  ['g64', f.g64, 'a0:on', { info: /is a G64, a copy of a 1541 disk\u2019s raw tracks/ }],
  ['tap', f.tap, 'a0:on', { info: /is a TAP file, a recording of a cassette\u2019s signal/ }],
  ['unknown_key', f.game, 'a0:on b1:spacebar', { note: /knows no key "spacebar"; the nearest names it knows: space/ }],
  ['key_by_its_label', f.game, 'a0:on b1:1', { note: /knows no key "1"; the nearest names it knows: one/ }],
  ['fifth_button', f.game, 'a0:space a1:space a2:space a3:space a4:space', { note: /fifth button/ }],
  ['button_off_native_ports', f.game, 'c0:space', { note: /port a or b/ }],
  ['second_switch', f.game, 'a0:on a1:off', { note: /one EN line/ }],
  ['malformed', f.game, 'a0:on b9:space', { note: /"b9:space" is not a specification/ }],
  ['malformed_short', f.game, 'a0:', { note: /"a0:" is not a specification/ }],
  ['option_like', f.game, '-x a0:on', { note: /"-x" is not a specification/ }],
  ['button_on_the_switch_line', f.game, 'a0:on a0:space',
    { pageRefuses: /^Not patched: line a0 is given to the switch \(the EN line\) and to Button 1\./, wrong: 2 }],
  ['two_buttons_on_one_line', f.game, 'b1:space b1:return',
    { pageRefuses: /^Not patched: line b1 is given to Button 1 and to Button 2\./, wrong: 2 }],
];

function outputName(name) {
  const ext = path.extname(name);
  const base = name.slice(0, name.length - ext.length);
  return (/-dravel$/i.test(base) ? base : `${base}-dravel`) + (/^\.(prg|d64|d71|d81|t64)$/i.test(ext) ? ext : '.prg');
}
const shellQuote = a => (/^[A-Za-z0-9_.,:=@%+/-]+$/.test(a) ? a : `'${a}'`);

// The native dravel on the same arguments, in a folder holding only the
// file, as the page's dravel has it.
function native(file, specs, pattern) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  const name = path.basename(file);
  fs.copyFileSync(file, path.join(dir, name));
  const positional = [pattern ? `${name}:${pattern}` : name, ...specs];
  const args = ['-o', outputName(name), ...(positional.some(a => a.startsWith('-')) ? ['--'] : []), ...positional];
  const env = { ...process.env };
  delete env.POSIXLY_CORRECT;
  const r = spawnSync(dravel, args, { cwd: dir, env });
  const out = path.join(dir, outputName(name));
  return { status: r.status, stdout: r.stdout.toString(), stderr: r.stderr.toString(),
    bytes: r.status === 0 ? fs.readFileSync(out) : null, args };
}

// ---------------------------------------------------------------------------
// One face for the three engines: a tab that evaluates a function in the
// page, chooses a file, fills in a field, clicks, and gives the download.

// The download as the page made it, for engines whose downloads a test
// cannot take: the blob it saved, the link it clicked kept from leaving.
function keepDownloads() {
  if (window.__kept) return;
  window.__kept = { blobs: [], name: null };
  const make = URL.createObjectURL;
  URL.createObjectURL = function (blob) {
    window.__kept.blobs.push(blob);
    return make.apply(URL, arguments);
  };
  HTMLAnchorElement.prototype.click = function () { window.__kept.name = this.download; };
}
async function keptDownload() {
  const blob = window.__kept.blobs[window.__kept.blobs.length - 1];
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return { name: window.__kept.name, base64: btoa(text) };
}

async function chromiumEngine() {
  const browser = await launchChromium(option('chromium', findOnPath('chromium')));
  return {
    browser,
    async open(url, { width = 1280, height = 800, scheme = 'light', context: shared } = {}) {
      const context = shared || await browser.newContext({ acceptDownloads: true, viewport: { width, height }, colorScheme: scheme });
      const page = await context.newPage();
      const requests = [], errors = [];
      page.on('request', r => requests.push(r.url()));
      page.on('pageerror', e => errors.push(String(e)));
      if (!shared) await context.route('**/*', route => (ownFile(route.request().url(), url) ? route.continue() : route.abort()));
      await page.goto(`${url}index.html`);
      let download = null;
      return {
        page, context, requests, errors,
        eval: (fn, ...args) => page.evaluate(fn, args.length === 1 ? args[0] : args),
        setFile: file => page.setInputFiles('#program', file),
        fill: (selector, text) => page.fill(selector, text),
        select: (selector, value) => page.selectOption(selector, value),
        click: selector => page.click(selector),
        expectDownload() { download = page.waitForEvent('download', { timeout: 10000 }).catch(() => null); },
        async takeDownload() {
          const d = await download;
          return d ? { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) } : { name: null, bytes: Buffer.alloc(0) };
        },
        screenshot: file => page.screenshot({ path: file }),
        reload: () => page.reload(),
        close: () => context.close(),
      };
    },
    close: () => browser.close(),
  };
}

async function firefoxEngine() {
  const browser = await launchFirefox(option('firefox', findOnPath('firefox-esr')), path.join(work, 'downloads'));
  return {
    async open(url, { width = 1280, height = 800 } = {}) {
      const page = await browser.newPage();
      const errors = [], requests = [];
      page.on('pageerror', e => errors.push(String(e)));
      page.on('request', r => requests.push(r.url()));
      await page.setViewport({ width, height });
      await page.goto(`${url}index.html`);
      await page.evaluate(keepDownloads);
      return {
        page, errors, requests,
        eval: (fn, ...args) => page.evaluate(fn, args.length === 1 ? args[0] : args),
        setFile: async file => (await page.$('#program')).uploadFile(file),
        fill: async (selector, text) => {
          await page.$eval(selector, e => { e.value = ''; });
          await page.type(selector, text);
        },
        select: (selector, value) => page.select(selector, value),
        click: selector => page.click(selector),
        expectDownload() {},
        async takeDownload() {
          const d = await page.evaluate(keptDownload);
          return { name: d.name, bytes: Buffer.from(d.base64, 'base64') };
        },
        screenshot: file => page.screenshot({ path: file }),
        reload: async () => {
          await page.reload();
          await page.evaluate(keepDownloads);
        },
        close: () => page.close(),
      };
    },
    close: () => browser.close(),
  };
}

async function webkitEngine() {
  const session = await launchWebKit({
    driver: option('webkit-driver', findOnPath('WebKitWebDriver')),
    browser: option('minibrowser', '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'),
    home: fs.mkdtempSync(path.join(work, 'webkit-')),
  });
  const call = session.call;
  const element = async selector => Object.values(await call('POST', '/element', { using: 'css selector', value: selector }))[0];
  // Functions go over as their source, their arguments as JSON.
  const evaluate = async (fn, args) => {
    const r = await call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        Promise.resolve().then(() => (${fn.toString()})(arguments[0]))
          .then(v => done({ value: v === undefined ? null : v }), e => done({ error: String(e && e.stack || e) }));`,
      args: [args === undefined ? null : args],
    });
    if (r.error) throw new Error(r.error);
    return r.value;
  };
  return {
    async open(url, { width = 1280, height = 800 } = {}) {
      await call('POST', '/window/rect', { width, height });
      await call('POST', '/url', { url: `${url}index.html` });
      await evaluate(keepDownloads);
      return {
        errors: [],
        eval: (fn, ...args) => evaluate(fn, args.length === 1 ? args[0] : args),
        setFile: async file => call('POST', `/element/${await element('#program')}/value`, { text: file }),
        fill: async (selector, text) => {
          const id = await element(selector);
          await call('POST', `/element/${id}/clear`, {});
          await call('POST', `/element/${id}/value`, { text });
        },
        select: (selector, value) => evaluate(([s, v]) => {
          const e = document.querySelector(s);
          e.value = v;
          e.dispatchEvent(new Event('change', { bubbles: true }));
        }, [selector, value]),
        click: async selector => call('POST', `/element/${await element(selector)}/click`, {}),
        expectDownload() {},
        async takeDownload() {
          const d = await evaluate(keptDownload);
          return { name: d.name, bytes: Buffer.from(d.base64, 'base64') };
        },
        screenshot: async file => fs.writeFileSync(file, Buffer.from(await call('GET', '/screenshot'), 'base64')),
        reload: async () => {
          await call('POST', '/refresh', {});
          await evaluate(keepDownloads);
        },
        close: async () => {},
      };
    },
    close: () => session.close(),
  };
}

// Every request the page makes must be for one of its own files.
function ownFile(url, base) {
  if (url.startsWith('blob:') || url.startsWith('data:')) return true;
  if (!url.startsWith(base)) return false;
  const rel = decodeURIComponent(new URL(url).pathname).slice(new URL(base).pathname.length);
  return fs.existsSync(path.join(pageRoot, rel));
}

async function waitFor(tab, what, fn, arg) {
  trace(`waiting for ${what}`);
  for (const started = Date.now(); Date.now() - started < 20000;) {
    if (await tab.eval(fn, arg)) return true;
    await new Promise(resolve => setTimeout(resolve, 20));
  }
  check(`timed out waiting for ${what}`, false);
  return false;
}
const counter = (tab, name) => tab.eval(n => Number(document.documentElement.dataset[n] || 0), name);
// Until the page's counter `name` has gone past `before`.
const counterPasses = (tab, name, before, what) =>
  waitFor(tab, what, ([n, b]) => Number(document.documentElement.dataset[n] || 0) > b, [name, before]);
const ready = tab => waitFor(tab, 'the page to be ready', () => document.documentElement.dataset.ready === 'true');
const text = (tab, id) => tab.eval(i => document.getElementById(i).textContent, id);
const value = (tab, id) => tab.eval(i => document.getElementById(i).value, id);

async function choose(tab, file) {
  const before = await counter(tab, 'loads');
  // The same file again is a change too, as a user choosing it again sees.
  await tab.eval(() => { document.getElementById('program').value = ''; });
  await tab.setFile(file);
  await counterPasses(tab, 'loads', before, `${path.basename(file)} to be taken`);
}

// Clicks the choice whose label begins with `label` (an entry's quoted
// name, or a member's path).
async function pick(tab, list, label) {
  const id = await tab.eval(([l, want]) => {
    const found = [...document.querySelectorAll(`#${l} label`)].find(x => x.textContent.replace(/^\d+\s+/, '').startsWith(want));
    return found ? found.htmlFor : null;
  }, [list, label]);
  check(`"${label}" offered in ${list}`, id !== null);
  if (id) await tab.click(`#${id}`);
}

async function patchAndWait(tab) {
  const before = await counter(tab, 'results');
  await tab.click('#patch');
  await counterPasses(tab, 'results', before, 'a result');
  return tab.eval(() => ({
    status: document.getElementById('result').dataset.status,
    summary: document.getElementById('result-summary').textContent,
    stdout: document.getElementById('result-stdout').textContent,
    stderr: document.getElementById('result-stderr').textContent,
    note: document.getElementById('result-page-note').textContent,
    wrong: document.querySelectorAll('.line.wrong').length,
  }));
}

async function patchCase(tab, [name, file, specs, o = {}], how) {
  const label = `${how} ${name}`;
  trace(label);
  await choose(tab, file);
  if (o.member) await pick(tab, 'archive-list', o.member);
  if (o.pick) await pick(tab, 'directory-list', `"${o.pick}"`);
  if (o.carried) check(`${label}: configuration shown`, await value(tab, 'specs') === o.carried, await value(tab, 'specs'));
  if (o.info) check(`${label}: the page's words on the file`, o.info.test(await text(tab, 'program-info')), await text(tab, 'program-info'));
  await tab.fill('#specs', specs);
  const given = (o.given || specs).split(' ');
  check(`${label}: the field as dravel is given it`, await value(tab, 'specs') === given.join(' '), await value(tab, 'specs'));
  const nativeFile = o.native || file;
  const expected = native(nativeFile, given, o.pick || o.chosen);
  if (!o.pageRefuses) {
    check(`${label}: command line`, await value(tab, 'command') === ['dravel', ...expected.args].map(shellQuote).join(' '),
      await value(tab, 'command'));
  }
  if (expected.status === 0 && !o.pageRefuses) tab.expectDownload();
  const got = await patchAndWait(tab);
  if (o.pageRefuses) {
    check(`${label}: refused by the page`, got.status == null && o.pageRefuses.test(got.summary), JSON.stringify(got));
    if (o.wrong) check(`${label}: shown beside both lines`, got.wrong === o.wrong, `${got.wrong} lines marked`);
    return;
  }
  check(`${label}: status`, Number(got.status) === expected.status, `${got.status} vs ${expected.status}`);
  check(`${label}: standard output`, got.stdout === expected.stdout, JSON.stringify([got.stdout, expected.stdout]));
  check(`${label}: standard error`, got.stderr === expected.stderr, JSON.stringify([got.stderr, expected.stderr]));
  check(`${label}: summary without exit status`, !/status/.test(got.summary), got.summary);
  if (o.note) check(`${label}: the page's words`, o.note.test(got.note), got.note);
  else if (o.info) check(`${label}: the page's words beside dravel's`, o.info.test(got.note), got.note);
  else check(`${label}: no words of the page's own`, got.note === '', got.note);
  if (expected.status === 0) {
    if (o.pick || o.chosen) {
      check(`${label}: the result names the program`, got.summary.includes(`"${o.pick || o.chosen}"`), got.summary);
    }
    const d = await tab.takeDownload();
    check(`${label}: download name`, d.name === outputName(path.basename(nativeFile)), d.name);
    check(`${label}: bytes`, Buffer.compare(d.bytes, expected.bytes) === 0, `${d.bytes.length} vs ${expected.bytes.length} bytes`);
  }
}

// Drops files on the page as a desktop's file manager does.
async function drop(tab, files) {
  const before = await counter(tab, 'loads');
  await tab.eval(list => {
    const data = new DataTransfer();
    for (const [name, base64] of list) {
      const bytes = Uint8Array.from(atob(base64), c => c.charCodeAt(0));
      data.items.add(new File([bytes], name));
    }
    document.getElementById('lines').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, files.map(file => [path.basename(file), fs.readFileSync(file).toString('base64')]));
  await counterPasses(tab, 'loads', before, 'the dropped file to be taken');
}

// ---------------------------------------------------------------------------

const engines = { chromium: chromiumEngine, firefox: firefoxEngine, webkit: webkitEngine };
const browser = await engines[engine]();
const started = Date.now();

// The table, from file://: in one page, as a player goes from file to
// file; Chromium gives each case a page of its own, as it holds back a
// page's downloads that follow one another quickly.
async function table(base, how) {
  const first = await browser.open(base);
  await ready(first);
  if (how === 'file') {
    check('as loaded: the default configuration', await value(first, 'specs') === 'a0:on b1:space', await value(first, 'specs'));
  }
  const tabs = [first];
  for (const c of cases) {
    let tab = first;
    if (engine === 'chromium') {
      tab = await browser.open(base, { context: first.context });
      await ready(tab);
      tabs.push(tab);
    }
    await patchCase(tab, c, how);
    if (tab !== first) await tab.page.close();
  }
  for (const tab of tabs) {
    if (tab.requests) {
      const other = tab.requests.filter(u => !ownFile(u, base));
      check(`${how}: only the page's own files requested`, other.length === 0, other.join(', '));
    }
    check(`${how}: no script errors`, tab.errors.length === 0, tab.errors.join('; '));
  }
  await first.close();
}
await table(pageUrl, 'file');

// A player's whole job: a ZIP holding a disk with several programs
// dropped, the second program picked and named, a button put on the
// switch's line refused beside both and by Patch, then put right and
// patched to the native build's bytes; the settings found again after a
// reload, and forgotten.
{
  const tab = await browser.open(pageUrl);
  await ready(tab);
  await drop(tab, [f.gamesZip]);
  check('dropped ZIP: its disk taken without asking', /Chosen: games\.d64 from games\.zip/.test(await text(tab, 'program-name')),
    await text(tab, 'program-name'));
  await pick(tab, 'directory-list', '"INTRO"');
  await tab.fill('#specs', 'a0:on');
  await tab.click('#add-button');
  await tab.fill('#button1-key', 'space');
  await tab.select('#button1-bit', '0');
  const clash = await tab.eval(() => ({
    marked: [...document.querySelectorAll('.line.wrong')].map(e => e.querySelector('.line-name').textContent),
    beside: [...document.querySelectorAll('.line.wrong .mistake')].map(e => e.textContent),
    blocked: document.getElementById('patch-blocked').textContent,
  }));
  check('a button on the switch\'s line: shown beside both', clash.marked.join(',') === 'Switch (EN),Button 1' &&
    clash.beside.every(t => /^Line a0 is given to the switch/.test(t)), JSON.stringify(clash));
  check('a button on the switch\'s line: Patch says why it will not go', /^Patch will not go yet: line a0/.test(clash.blocked), clash.blocked);
  const refused = await patchAndWait(tab);
  check('a button on the switch\'s line: not patched', refused.status == null && /^Not patched: line a0/.test(refused.summary),
    JSON.stringify(refused));
  await tab.select('#button1-bit', '1');
  check('put right: the field follows the lines', await value(tab, 'specs') === 'a0:on a1:space', await value(tab, 'specs'));
  tab.expectDownload();
  const done = await patchAndWait(tab);
  const expected = native(f.disk, ['a0:on', 'a1:space'], 'INTRO');
  check('the job: the result names the program', /^Patched "INTRO" on games\.d64 from games\.zip/.test(done.summary), done.summary);
  const d = await tab.takeDownload();
  check('the job: the patched disk', d.name === 'games-dravel.d64' && Buffer.compare(d.bytes, expected.bytes) === 0,
    `${d.name}, ${d.bytes.length} bytes`);
  await tab.reload();
  await ready(tab);
  check('after a reload: the settings again', await value(tab, 'specs') === 'a0:on a1:space', await value(tab, 'specs'));
  await tab.click('#forget');
  check('forgotten: the default again', await value(tab, 'specs') === 'a0:on b1:space', await value(tab, 'specs'));
  await tab.reload();
  await ready(tab);
  check('forgotten: after a reload too', await value(tab, 'specs') === 'a0:on b1:space', await value(tab, 'specs'));

  // Several files dropped: the page says which one it took, and the
  // chooser shows it.
  await drop(tab, [path.join(root, 'README.md'), f.hello, f.game]);
  check('several dropped: which one is taken', /^3 files dropped; the page takes one at a time and took hello\.prg\./
    .test(await text(tab, 'program-info')), await text(tab, 'program-info'));
  const chooser = await tab.eval(() => [...document.getElementById('program').files].map(x => x.name).join(','));
  check('several dropped: the chooser shows the one taken', chooser === 'hello.prg', chooser);
  check('no script errors in the job', tab.errors.length === 0, tab.errors.join('; '));
  await tab.close();
}

// A D71 and a T64 dropped, on their own and inside a ZIP: the program
// picked, the patched image with the native build's bytes.
for (const [dropped, member, image = dropped] of [[f.d71], [f.t64], [f.d71t64Zip, 'disk/double.d71', f.d71],
  [f.d71t64Zip, 'tape/tapes.t64', f.t64]]) {
  const label = `dropped ${path.basename(dropped)}${member ? `, ${member} in it` : ''}`;
  const tab = await browser.open(pageUrl);
  await ready(tab);
  await drop(tab, [dropped]);
  if (member) await pick(tab, 'archive-list', member);
  await pick(tab, 'directory-list', '"GAME"');
  await tab.fill('#specs', 'a0:on b1:space');
  tab.expectDownload();
  const got = await patchAndWait(tab);
  const expected = native(image, ['a0:on', 'b1:space'], 'GAME');
  const d = await tab.takeDownload();
  check(`${label}: patched`, got.status === '0' && /^Patched "GAME" (on|in) /.test(got.summary), JSON.stringify(got));
  check(`${label}: the native build's bytes`, d.name === outputName(path.basename(image)) &&
    Buffer.compare(d.bytes, expected.bytes) === 0, `${d.name}, ${d.bytes.length} vs ${expected.bytes.length} bytes`);
  check(`${label}: no script errors`, tab.errors.length === 0, tab.errors.join('; '));
  await tab.close();
}

// Screenshots at a laptop's and a phone's size, a disk with several
// programs chosen and patched: Patch and its result in view, unscrolled.
for (const [width, height] of [[1280, 800], [390, 844]]) {
  const tab = await browser.open(pageUrl, { width, height });
  await ready(tab);
  await choose(tab, f.disk);
  await tab.eval(() => {
    document.getElementById('patch').click();
  });
  await waitFor(tab, 'the patched disk', () => document.getElementById('result').dataset.status === '0');
  const view = await tab.eval(() => ({
    scrolled: window.scrollY,
    height: window.innerHeight,
    patch: document.getElementById('patch').getBoundingClientRect().bottom,
    result: document.getElementById('result').getBoundingClientRect().bottom,
  }));
  // The WebDriver sets the window's size, not the page's: only where the
  // page has the size asked is the view measured.
  if (view.height === height) {
    check(`${width}x${height}: Patch and its result in view`, view.scrolled === 0 && view.patch <= height && view.result <= height,
      JSON.stringify(view));
  }
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
    await tab.screenshot(path.join(shots, `${engine}-${width}x${height}.png`));
  }
  await tab.close();
}

// From a local server, as on a static host: what the page loads, as the
// browser records it (it records nothing from file://), is its own files
// only, also once it has read a ZIP and patched a disk.
const server = await serve({ root: pageRoot });
{
  const base = `${server.origin}/`;
  const tab = await browser.open(base);
  await ready(tab);
  await choose(tab, f.gamesZip);
  await pick(tab, 'directory-list', '"INTRO"');
  tab.expectDownload();
  const got = await patchAndWait(tab);
  check('http: patched', got.status === '0', JSON.stringify(got));
  await tab.takeDownload();
  const loaded = await tab.eval(() => performance.getEntriesByType('resource').map(e => e.name));
  const foreign = loaded.filter(u => !ownFile(u, base));
  check('http: only the page\'s own files loaded', foreign.length === 0 && loaded.some(u => u.endsWith('/dravel.js')),
    foreign.join(', ') || loaded.join(', '));
  await tab.close();
  // Chromium from the server too: the whole table.
  if (engine === 'chromium') await table(base, 'http');
}
await server.close();

if (engine === 'chromium') {
  const axeSource = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
  async function axe(tab, where) {
    await tab.page.addScriptTag({ content: axeSource });
    const result = await tab.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
    for (const v of result.violations) {
      check(`axe (${where}): ${v.id}`, false, v.nodes.map(n => n.target.join(' ')).join(', '));
    }
  }

  // axe-core in each scheme: as loaded; with a disk's directory, a line
  // given twice, an unknown key and every detail open.
  for (const scheme of ['light', 'dark']) {
    const tab = await browser.open(pageUrl, { scheme });
    await ready(tab);
    await axe(tab, `${scheme}, as loaded`);
    await choose(tab, f.disk);
    await tab.fill('#specs', 'a0:on a0:space b1:spacebar');
    await patchAndWait(tab);
    await tab.page.evaluate(() => document.querySelectorAll('details').forEach(d => { d.open = true; }));
    await axe(tab, `${scheme}, a disk, mistakes shown, details open`);
    // The focus ring against the page: 3:1 at least.
    const ring = await tab.page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const lum = name => {
        const hex = style.getPropertyValue(name).trim().slice(1);
        const [r, g, b] = [0, 2, 4].map(k => parseInt(hex.slice(k, k + 2), 16) / 255)
          .map(s => (s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4));
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const a = lum('--focus'), b = lum('--paper');
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    });
    check(`${scheme}: the focus ring's contrast`, ring >= 3, ring.toFixed(2));
    await tab.close();
  }

  // The keyboard alone: every control in reading order, and the whole job.
  {
    const tab = await browser.open(pageUrl);
    const page = tab.page;
    await ready(tab);
    const order = [];
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
    }
    const want = ['program', 'switch-port', 'switch-bit', 'switch-state', 'button1-port', 'button1-bit', 'button1-key',
      'button1-remove', 'add-button', 'patch', 'specs', 'command', 'copy', 'forget'];
    check('keyboard order', want.every((id, i) => order[i] === id), order.join(' '));
    await tab.close();
  }
  {
    const tab = await browser.open(pageUrl);
    const page = tab.page;
    await ready(tab);
    await page.keyboard.press('Tab');
    check('keyboard: the chooser first', await page.evaluate(() => document.activeElement.id) === 'program');
    // What the browser's own file dialog then does is the browser's: the
    // file is given to the focused chooser as the dialog would give it.
    await choose(tab, f.disk);
    await page.focus('#program');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    const picked = await page.evaluate(() => document.activeElement.id);
    check('keyboard: the second program picked', picked === 'entry-1', picked);
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    check('keyboard: the switch set off', await page.inputValue('#switch-state') === 'off', await page.inputValue('#switch-state'));
    for (let i = 0; i < 6; i++) await page.keyboard.press('Tab');
    check('keyboard: on to Patch', await page.evaluate(() => document.activeElement.id) === 'patch',
      await page.evaluate(() => document.activeElement.id));
    tab.expectDownload();
    await page.keyboard.press('Enter');
    const d = await tab.takeDownload();
    const expected = native(f.disk, ['a0:off', 'b1:space'], 'INTRO');
    check('keyboard: the patched disk', Buffer.compare(d.bytes, expected.bytes) === 0, `${d.bytes.length} bytes`);
    await tab.close();
  }

  // A phone's width, and 200% zoom on a 640-pixel window: nothing runs
  // off the side.
  for (const width of [320, 640]) {
    const tab = await browser.open(pageUrl, { width, height: 800 });
    await ready(tab);
    await choose(tab, f.disk);
    await tab.page.evaluate(() => document.querySelectorAll('details').forEach(d => { d.open = true; }));
    if (width === 640) await tab.page.evaluate(() => { document.documentElement.style.zoom = '2'; });
    const overflow = await tab.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(`width ${width}${width === 640 ? ' at 200%' : ''}: no sideways scrolling`, overflow <= 0, `${overflow} px`);
    await tab.close();
  }
}

await browser.close();
const seconds = ((Date.now() - started) / 1000).toFixed(1);
if (failures.length > 0) {
  console.error(failures.join('\n'));
  console.error(`web page in ${engine}: ${failures.length} failed checks (${seconds} s)`);
  process.exit(1);
}
console.log(`web page in ${engine}: ${cases.length} cases from file:// match the native dravel, the whole job done, ` +
  'a D71 and a T64 dropped and patched, ' +
  `only its own files loaded (${seconds} s)`);
