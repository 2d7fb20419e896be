// The page's key list (web/keys.js) against the built dravel: every name
// on it is one dravel accepts and sends the value the list gives, and the
// list holds each of the quorin's key values once: 0 to 63, 250 and 251.
//   node keys_test.mjs KEYS_JS DRAVEL STARTUP_JS
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';

const [keysJs, dravel, startupJs] = process.argv.slice(2);
const scope = {};
vm.runInNewContext(fs.readFileSync(keysJs, 'utf8') + fs.readFileSync(startupJs, 'utf8') +
  '; this.keys = DRAVEL_KEYS; this.startup = DRAVEL_STARTUP;', scope);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dravel-keys-'));
const game = path.join(work, 'game.prg');
fs.writeFileSync(game, Buffer.from([0x01, 0x08, 0x00, 0x00]));
const failures = [];
const values = [];
for (const group of scope.keys) {
  for (const [name, , value] of group.keys) {
    values.push(value);
    let out;
    try {
      out = execFileSync(dravel, [game, `a0:${name}`]);
    } catch (e) {
      failures.push(`${group.group}: "${name}" refused: ${e.stderr}`);
      continue;
    }
    const sent = out[scope.startup.OFFSET_SLOT1 + 3];
    if (sent !== value) failures.push(`${group.group}: "${name}" sends ${sent}, the list says ${value}`);
  }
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
console.log(`keys.js: ${values.length} keys, each accepted by dravel with the value listed`);
