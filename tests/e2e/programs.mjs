// The programs the e2e tests patch and run, as a table: each one's body
// (the file without its load address), its specifications, what it shows
// on the screen and leaves in RAM when it has run, and which ways it takes
// onto the C64 beyond the two every program takes (injected, and loaded
// by the KERNAL from a D64).
//   onImage: true      also patched by dravel on a D64 behind another
//                      program, loaded with LOAD"GAME",8
//   onImage: 'both'    on a D81 (a 1581) too
//   asItIs: [texts]    also run unpatched, showing these texts

import { basicProgram } from './basic.mjs';

// A marker the program leaves: bytes at an address, text on the screen.
export const MARK = 679; // $02A7-$02FF: free RAM below every body

// Pseudo-random bytes after `body` up to `length`: data the program never
// runs, whose every byte must still come back.
export function pad(body, length, seed) {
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

export const PROGRAMS = [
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