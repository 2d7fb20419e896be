// Benchmark of the page (not a timed test): page load to ready and the
// patch of a 51005-byte body in headless Chromium, the native dravel on
// the same program beside it, and what the page weighs gzipped. Exits 1
// when a median is past its budget: everything the page loads (the ZIP
// reader among it) under 80 KB gzipped, ready in under 100 ms, a warm
// patch under 5 ms. The budgets hold on a quiet machine.
//   node bench/web.mjs PAGE_DIR DRAVEL [RUNS]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

// playwright-core as tests/e2e pins it.
const require = createRequire(new URL('../tests/e2e/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [pageDir, dravel, runsArg] = process.argv.slice(2);
if (!pageDir || !dravel) {
  console.error('usage: node bench/web.mjs PAGE_DIR DRAVEL [RUNS]');
  process.exit(2);
}
const runs = Number(runsArg || 20);
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// What the page loads: everything in its folder but the licence texts.
let gzipped = 0, raw = 0;
const walk = dir => fs.readdirSync(dir, { withFileTypes: true }).forEach(e => {
  const p = path.join(dir, e.name);
  if (e.isDirectory()) return walk(p);
  if (/LICENSE/.test(e.name)) return;
  const bytes = fs.readFileSync(p);
  raw += bytes.length;
  gzipped += zlib.gzipSync(bytes, { level: 9 }).length;
});
walk(pageDir);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-bench-'));
const game = path.join(work, 'largest.prg');
const body = Buffer.alloc(51005);
for (let i = 0, x = 12345; i < body.length; i++) body[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 16;
fs.writeFileSync(game, Buffer.concat([Buffer.from([1, 8]), body]));

const native = [];
for (let i = 0; i < runs; i++) {
  const t = process.hrtime.bigint();
  const r = spawnSync(path.resolve(dravel), ['-o', path.join(work, 'out.prg'), game, 'a0:on', 'b1:space']);
  native.push(Number(process.hrtime.bigint() - t) / 1e6);
  if (r.status !== 0) throw new Error(`native dravel failed: ${r.stderr}`);
}

const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
const url = pathToFileURL(path.join(fs.realpathSync(pageDir), 'index.html')).href;
const ready = [], firstPatch = [], patch = [];
for (let i = 0; i < runs; i++) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForSelector('html[data-ready="true"]');
  ready.push(Number(await page.evaluate(() => document.documentElement.dataset.readyMs)));
  await page.setInputFiles('#program', game);
  await page.waitForFunction(() => document.documentElement.dataset.loads === '1');
  for (let k = 0; k < 3; k++) {
    const download = page.waitForEvent('download');
    await page.click('#patch');
    await download;
    const ms = Number(await page.evaluate(() => document.documentElement.dataset.patchMs));
    (k === 0 ? firstPatch : patch).push(ms);
  }
  await context.close();
}
await browser.close();
fs.rmSync(work, { recursive: true, force: true });

const f = x => x.toFixed(1);
const BUDGET = { bytes: 80 * 1024, ready: 100, warm: 5 };
const over = [];
const line = (text, value, budget) => {
  console.log(`${text}${budget === undefined ? '' : value < budget ? '' : '  PAST ITS BUDGET'}`);
  if (budget !== undefined && value >= budget) over.push(text);
};
line(`page: ${raw} bytes, ${gzipped} gzipped (budget ${BUDGET.bytes})`, gzipped, BUDGET.bytes);
line(`page load to ready: median ${f(median(ready))} ms over ${runs} loads (budget ${BUDGET.ready} ms)`, median(ready), BUDGET.ready);
line(`patch of a 51005-byte body, first in a page: median ${f(median(firstPatch))} ms`);
line(`patch of a 51005-byte body, warm: median ${f(median(patch))} ms (budget ${BUDGET.warm} ms)`, median(patch), BUDGET.warm);
line(`native dravel, same program, process start to exit: median ${f(median(native))} ms`);
if (over.length > 0) {
  console.error(`bench/web: ${over.length} past the budget`);
  process.exit(1);
}
