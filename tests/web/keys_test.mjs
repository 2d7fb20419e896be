// The page's key list (web/keys.js) against the built dravel and its name
// table: the list holds every name the table has, each once, and dravel
// takes each and sends the value the list gives; the list's first names
// hold each of the quorin's key values once: 0 to 63, 250 and 251.
//   node keys_test.mjs KEYS_JS DRAVEL STARTUP_JS MAPPING_CPP
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const [keysJs, dravel, startupJs, mappingCpp] = process.argv.slice(2);
const scope = {};
vm.runInNewContext(fs.readFileSync(keysJs, 'utf8') + fs.readFileSync(startupJs, 'utf8') +
  '; this.keys = DRAVEL_KEYS; this.startup = DRAVEL_STARTUP;', scope);

// The table's entries read `{"NAME", value}`.
const table = [...fs.readFileSync(mappingCpp, 'utf8').matchAll(/\{"([^"]+)", (\d+)\}/g)]
  .map(m => [m[1].toLowerCase(), Number(m[2])]);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-keys-'));
const game = path.join(work, 'game.prg');
fs.writeFileSync(game, Buffer.from([0x01, 0x08, 0x00, 0x00]));
const failures = [];
const values = [];
const listed = new Map();
for (const group of scope.keys) {
  for (const [name, , value, aliases = []] of group.keys) {
    values.push(value);
    for (const n of [name, ...aliases]) {
      if (listed.has(n)) failures.push(`${group.group}: "${n}" listed twice`);
      listed.set(n, value);
      let out;
      try {
        out = execFileSync(dravel, [game, `a0:${n}`]);
      } catch (e) {
        failures.push(`${group.group}: "${n}" refused: ${e.stderr}`);
        continue;
      }
      const sent = out[scope.startup.OFFSET_SLOT1 + scope.startup.BUTTON_VALUE];
      if (sent !== value) failures.push(`${group.group}: "${n}" sends ${sent}, the list says ${value}`);
    }
  }
}
if (table.length < 90) failures.push(`only ${table.length} names read from ${mappingCpp}`);
for (const [name, value] of table) {
  if (!listed.has(name)) failures.push(`"${name}" (${value}) is in dravel's table, not on the page's list`);
}
for (const name of listed.keys()) {
  if (!table.some(([n]) => n === name)) failures.push(`"${name}" is on the page's list, not in dravel's table`);
}
const want = [...Array(64).keys(), 250, 251];
const sorted = [...values].sort((a, b) => a - b);
if (JSON.stringify(sorted) !== JSON.stringify(want)) {
  failures.push(`the list's values are not each key once: ${sorted.join(' ')}`);
}
fs.rmSync(work, { recursive: true, force: true });
if (failures.length > 0) {
  console.error(failures.join('\n'));
  process.exit(1);
}
console.log(`keys.js: ${values.length} keys by ${listed.size} names, each taken by dravel with the value listed`);
