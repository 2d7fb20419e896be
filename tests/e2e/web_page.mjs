// The page (scripts/build-web) in headless Chromium, from file:// and from
// a local static server: for each case of the table it chooses the file,
// fills in the specifications, presses Patch, takes the download and
// compares exit status, messages and bytes with the native dravel's for
// the same arguments. It also records every request the page makes (only
// its own files may be asked for), runs axe-core on the page in its
// states, and checks the keyboard order and a phone's width.
//   node web_page.mjs --page DIR --dravel PATH [--chromium PATH]
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchChromium, option, serve } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');

const pageDir = option('page');
const dravel = option('dravel') && path.resolve(option('dravel'));
const chromiumPath = option('chromium', '/usr/bin/chromium');
if (!pageDir || !dravel) {
  console.error('usage: node web_page.mjs --page DIR --dravel PATH [--chromium PATH]');
  process.exit(2);
}
const pageRoot = fs.realpathSync(pageDir);

// ---------------------------------------------------------------------------
// The programs: the example, bodies at the edges, one patched before, and
// every kind of program dravel refuses.

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-web-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function body(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}
function program(name, load, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, Buffer.concat([Buffer.from([load & 0xff, load >> 8]), bytes]));
  return file;
}
const files = {
  hello: path.join(work, 'hello.prg'),
  body0: program('empty.prg', 0x0801, body(0, 1)),
  body191: program('body 191.prg', 0x0801, body(191, 2)),
  body192: program('body192.prg', 0x0801, body(192, 3)),
  body51005: program('largest.prg', 0x0801, body(51005, 4)),
  body51006: program('too-big.prg', 0x0801, body(51006, 5)),
  c000: program('c000.prg', 0xc000, body(100, 6)),
  short: path.join(work, 'one-byte.prg'),
  empty: path.join(work, 'nothing.prg'),
  game: program('game.prg', 0x0801, body(1000, 7)),
};
fs.copyFileSync(path.join(root, 'examples/hello.prg'), files.hello);
fs.writeFileSync(files.short, Buffer.from([1]));
fs.writeFileSync(files.empty, Buffer.alloc(0));
files.disk = path.join(work, 'games.d64');
execFileSync('cc1541', ['-q', '-n', 'games', '-i', '01', '-f', 'intro', '-w', files.hello, '-f', 'game', '-w', files.game,
  files.disk]);
files.patched = path.join(work, 'game-dravel.prg');
execFileSync(dravel, ['-o', files.patched, files.game, 'a0:on', 'b1:space']);

// name, program, specifications (the text field), and for a patched
// program the configuration the page must show first.
const cases = [
  ['example', files.hello, 'a0:on b1:space'],
  ['body_0', files.body0, 'a0:on b1:space'],
  ['body_191', files.body191, 'b7:return'],
  ['body_192', files.body192, 'z7:off a1:f1'],
  ['body_51005', files.body51005, 'a0:on b1:space'],
  ['four_buttons_and_switch', files.game, 'c3:on a0:space a7:c= b0:f7 b7:runstop'],
  ['aliases_and_letter_case', files.game, 'a0:ON a1:CTRL b2:Shift'],
  ['upper_case_port', files.game, 'A0:on', null, 'A0:on'],
  ['disk_image', files.disk, 'a0:on b1:space'],
  ['repatched', files.patched, 'a0:off b1:return', 'a0:on b1:space'],
  ['repatched_unchanged', files.patched, 'a0:on b1:space', 'a0:on b1:space'],
  ['load_address', files.c000, 'a0:on'],
  ['too_big', files.body51006, 'a0:on'],
  ['shorter_than_a_load_address', files.short, 'a0:on'],
  ['empty_file', files.empty, 'a0:on'],
  ['unknown_key', files.game, 'a0:on b1:spacebar'],
  ['fifth_button', files.game, 'a0:space a1:space a2:space a3:space a4:space'],
  ['button_off_native_ports', files.game, 'c0:space'],
  ['second_switch', files.game, 'a0:on a1:off'],
  ['malformed', files.game, 'a0:on b9:space', null, 'b9:space'],
  ['malformed_short', files.game, 'a0:', null, 'a0:'],
  ['option_like', files.game, '-x a0:on', null, '-x'],
];

function outputName(name) {
  const ext = path.extname(name);
  const base = name.slice(0, name.length - ext.length);
  return (/-dravel$/i.test(base) ? base : `${base}-dravel`) + (/^\.(prg|d64|d81)$/i.test(ext) ? ext : '.prg');
}

// The native dravel on the same arguments, in a folder holding only the
// program, as the page's dravel has it.
function native(file, specs) {
  const dir = fs.mkdtempSync(path.join(work, 'native-'));
  const name = path.basename(file);
  fs.copyFileSync(file, path.join(dir, name));
  const positional = [name, ...specs];
  const args = ['-o', outputName(name), ...(positional.some(a => a.startsWith('-')) ? ['--'] : []), ...positional];
  const env = { ...process.env };
  delete env.POSIXLY_CORRECT;
  const r = spawnSync(dravel, args, { cwd: dir, env });
  const out = path.join(dir, outputName(name));
  return {
    status: r.status,
    stdout: r.stdout.toString(),
    stderr: r.stderr.toString(),
    bytes: r.status === 0 ? fs.readFileSync(out) : null,
    args,
  };
}

// ---------------------------------------------------------------------------
// The two ways to open the page.

const server = await serve({ root: pageRoot });
const origin = server.origin;

const browser = await launchChromium(chromiumPath);
const axeSource = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');

const failures = [];
function check(what, ok, detail = '') {
  if (!ok) failures.push(`${what}${detail ? `: ${detail}` : ''}`);
}

// Every request the page makes must be for one of its own files.
function ownFile(url, base) {
  if (url.startsWith('blob:') || url.startsWith('data:')) return true;
  if (!url.startsWith(base)) return false;
  const rel = decodeURIComponent(new URL(url).pathname).slice(new URL(base).pathname.length);
  return fs.existsSync(path.join(pageRoot, rel));
}

async function openPage(base, viewport = { width: 1000, height: 900 }) {
  const context = await browser.newContext({ acceptDownloads: true, viewport });
  const page = await context.newPage();
  const requests = [];
  page.on('request', r => requests.push(r.url()));
  await context.route('**/*', route => (ownFile(route.request().url(), base) ? route.continue() : route.abort()));
  const errors = [];
  page.on('pageerror', e => errors.push(String(e)));
  await page.goto(`${base}index.html`);
  await page.waitForSelector('html[data-ready="true"]', { timeout: 20000 });
  return { context, page, requests, errors };
}

async function axe(page, where) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  for (const v of result.violations) {
    check(`axe (${where}): ${v.id}`, false, v.nodes.map(n => n.target.join(' ')).join(', '));
  }
}

async function patchCase(page, [name, file, specs, carried, refused], how) {
  const label = `${how} ${name}`;
  await page.setInputFiles('#program', []);
  await page.waitForFunction(() => document.getElementById('program-info').textContent === '');
  await page.setInputFiles('#program', file);
  await page.waitForFunction(n => document.getElementById('program-info').textContent.startsWith(n),
    path.basename(file));
  if (carried) check(`${label}: configuration shown`, await page.inputValue('#specs') === carried,
    await page.inputValue('#specs'));
  await page.fill('#specs', specs);
  const expected = native(file, specs.split(' '));
  check(`${label}: command line`, await page.inputValue('#command') ===
    ['dravel', ...expected.args].map(a => (/^[A-Za-z0-9_.,:=@%+/-]+$/.test(a) ? a : `'${a}'`)).join(' '),
    await page.inputValue('#command'));
  const download = expected.status === 0 ? page.waitForEvent('download') : null;
  await page.click('#patch');
  await page.waitForSelector('#result[data-status]');
  const got = await page.evaluate(() => ({
    status: Number(document.getElementById('result').dataset.status),
    stdout: document.getElementById('result-stdout').textContent,
    stderr: document.getElementById('result-stderr').textContent,
    note: document.getElementById('result-page-note').textContent,
  }));
  check(`${label}: status`, got.status === expected.status, `${got.status} vs ${expected.status}`);
  check(`${label}: standard output`, got.stdout === expected.stdout, JSON.stringify([got.stdout, expected.stdout]));
  check(`${label}: standard error`, got.stderr === expected.stderr, JSON.stringify([got.stderr, expected.stderr]));
  if (refused) {
    check(`${label}: the page names the refused specification`, got.note.includes(`"${refused}"`), got.note);
  } else {
    check(`${label}: no note of the page's own`, got.note === '', got.note);
  }
  if (download) {
    const d = await download;
    check(`${label}: download name`, d.suggestedFilename() === outputName(path.basename(file)), d.suggestedFilename());
    const bytes = fs.readFileSync(await d.path());
    check(`${label}: bytes`, Buffer.compare(bytes, expected.bytes) === 0, `${bytes.length} vs ${expected.bytes.length} bytes`);
  }
}

const bases = [
  ['file', pathToFileURL(pageRoot).href + '/'],
  ['http', `${origin}/`],
];
for (const [how, base] of bases) {
  const { context, page, requests, errors } = await openPage(base);
  if (how === 'file') await axe(page, 'as loaded');
  for (const c of cases) await patchCase(page, c, how);
  if (how === 'file') {
    // The result region with a failure and the page's note in it, and every
    // picture and text behind the details open.
    await page.evaluate(() => document.querySelectorAll('details').forEach(d => { d.open = true; }));
    await axe(page, 'after a refused specification, details open');
  }
  check(`${how}: no script errors`, errors.length === 0, errors.join('; '));
  const foreign = requests.filter(u => !ownFile(u, base));
  check(`${how}: only the page's own files requested`, foreign.length === 0, foreign.join(', '));
  check(`${how}: the page's files were requested`, requests.some(u => u.endsWith('/dravel-wasm.js')));
  await context.close();
}

// The keyboard alone reaches every control, in the order they are read.
{
  const { context, page } = await openPage(bases[0][1]);
  const order = [];
  for (let i = 0; i < 22; i++) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.tagName));
  }
  const want = ['program', 'button1-port', 'button1-bit', 'button1-key', 'button2-port', 'button2-bit', 'button2-key',
    'button3-port', 'button3-bit', 'button3-key', 'button4-port', 'button4-bit', 'button4-key',
    'switch-port', 'switch-bit', 'switch-state', 'specs', 'patch', 'command', 'copy'];
  check('keyboard order', want.every((id, i) => order[i] === id), order.join(' '));
  // The form fills the text: button 2 to b3 and F5 by keyboard.
  await page.focus('#button2-port');
  await page.selectOption('#button2-port', 'b');
  await page.selectOption('#button2-bit', '3');
  await page.selectOption('#button2-key', 'f5');
  check('form fills the specifications', await page.inputValue('#specs') === 'a0:on b1:space b3:f5',
    await page.inputValue('#specs'));

  // A file dropped on the page is the program, under its own name.
  await page.evaluate((bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], 'dropped.prg'));
    document.getElementById('lines').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, [...fs.readFileSync(files.hello)]);
  await page.waitForFunction(() => document.getElementById('program-info').textContent.startsWith('dropped.prg'));
  const download = page.waitForEvent('download');
  await page.click('#patch');
  const d = await download;
  const dropped = path.join(work, 'dropped.prg');
  fs.copyFileSync(files.hello, dropped);
  const expected = native(dropped, ['a0:on', 'b1:space', 'b3:f5']);
  check('dropped file: download name', d.suggestedFilename() === 'dropped-dravel.prg', d.suggestedFilename());
  check('dropped file: bytes', Buffer.compare(fs.readFileSync(await d.path()), expected.bytes) === 0);
  await context.close();
}

// A phone's width, which is also 200% zoom on a 640-pixel window: nothing
// runs off the side.
for (const width of [320, 640]) {
  const { context, page } = await openPage(bases[0][1], { width, height: 800 });
  await page.evaluate(() => document.querySelectorAll('details').forEach(d => { d.open = true; }));
  if (width === 640) await page.evaluate(() => { document.documentElement.style.zoom = '2'; });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(`width ${width}${width === 640 ? ' at 200%' : ''}: no sideways scrolling`, overflow <= 0, `${overflow} px`);
  await context.close();
}

await browser.close();
server.close();
if (failures.length > 0) {
  console.error(failures.join('\n'));
  console.error(`web page: ${failures.length} failed checks`);
  process.exit(1);
}
console.log(`web page: ${cases.length} cases from file:// and http:// match the native dravel; no foreign requests; axe clean`);
