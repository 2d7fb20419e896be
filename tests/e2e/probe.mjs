// The start-state probe: a program that records what it finds on entry,
// run as it is and patched; the two records must differ exactly as the
// README's "What the patched program finds on the C64" lists.

import { pad } from './programs.mjs';

// 10 SYS2061, then code that records what it finds on entry: A, X, Y, P
// and S at $C000, pages 0 to 3 at $C100-$C4FF, the VIC's registers at
// $C500, CIA 1's at $C540 and CIA 2's at $C550, then $A5 at $C5FF. Run as
// it is and patched, the two records must differ only as documented.
export const RECORD = 0xC000;
export const RECORD_LENGTH = 0x600;
export const RECORD_DONE = 0xC5FF;
const PROBE_LENGTH = 300;  // a body of at least 192 bytes: no padding

export function probeBody() {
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
// - $01FB, which none of BASIC's frames uses once the program runs, holds
//   the processor status of an interrupt that fell due while the block
//   ran with interrupts off: the restorer enables them with the stack at
//   $FF and calls LINKPRG, in which the interrupt is then taken;
// - the jiffy clock ($A0-$A2) is ahead by the block's run time; loaded
//   from disk it also shows how long each load took, which the longer
//   file lengthens and the turning disk varies: each block waits up to a
//   turn to come round under the head;
// - put into memory without LOAD (injected), $22/$23 as LINKPRG leaves
//   them, since the block relinks the program and LOAD would have;
// - loaded from disk, $A4 holds the file's last byte, the trailer's.
// Stack bytes below the stack pointer are dead: interrupts write there.
// A 1541 turns five times a second: 12 ticks of the jiffy clock.
const TURN_TICKS = 12;

export function compareStart(original, patched, patchedFile, way) {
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
  // A status pushed by an interrupt: bit 5 always set, I clear.
  expected.add(0x1FB);
  if (p.get(0x1FB) !== o.get(0x1FB) && (p.get(0x1FB) & 0x24) !== 0x20) {
    problems.push(`$01FB: ${hex(p.get(0x1FB), 2)}, neither as it is nor an interrupted status`);
  }
  const ticks = t => t.get(0xA0) << 16 | t.get(0xA1) << 8 | t.get(0xA2);
  for (const a of [0xA0, 0xA1, 0xA2]) expected.add(a);
  const ahead = ticks(p) - ticks(o);
  const blocks = Math.ceil(patchedFile.length / 254);
  const [least, most] = way === 'inject' ? [1, 2] : [1 - TURN_TICKS * blocks, 5 * 60];
  if (ahead < least || ahead > most) problems.push(`the jiffy clock is ${ahead} ticks ahead, not ${least} to ${most}`);
  if (way === 'inject') {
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