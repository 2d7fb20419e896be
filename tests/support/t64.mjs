// Tape archives (T64) made in the tests, independently of the tool's and
// the page's own code: as C64S and its successors write one, the header
// (room for `room` entries as it says, `space` as it has, `used` as it
// counts them), the table, then the data in the order of `order` (entry
// numbers). An entry has a `name` (text, or the 16 bytes the archive
// holds) and a `file` (load address first), and may have an `end` address
// of its own (old archives have wrong ones), a `type` (1 a program), a
// `slot` in the table and a `dataAt` of its own.
export function t64(entries, { room = 4, space = room, signature = 'C64S tape image file', name = 'TEST TAPE', order, used } = {}) {
  const header = Buffer.alloc(64 + 32 * space);
  header.write(signature, 0, 'latin1');
  header.writeUInt16LE(0x0101, 0x20);
  header.writeUInt16LE(room, 0x22);
  header.writeUInt16LE(used ?? entries.length, 0x24);
  header.write(name.padEnd(24), 0x28, 'latin1');
  const data = [];
  let at = header.length;
  for (const i of order || entries.map((e, k) => k)) {
    const e = entries[i], o = 64 + 32 * (e.slot ?? i);
    const start = e.file[0] | e.file[1] << 8;
    header[o] = e.type ?? 1;
    header[o + 1] = 0x82;
    header.writeUInt16LE(start, o + 2);
    header.writeUInt16LE(e.end ?? ((start + e.file.length - 2) & 0xffff), o + 4);
    header.writeUInt32LE(e.dataAt ?? at, o + 8);
    (Buffer.isBuffer(e.name) ? e.name : Buffer.from(e.name.padEnd(16), 'latin1')).copy(header, o + 16);
    data.push(e.file.subarray(2));
    at += e.file.length - 2;
  }
  return Buffer.concat([header, ...data]);
}
