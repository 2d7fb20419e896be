// What the page must know of dravel's own decisions, to fill in the form
// and to say in plain words what dravel will do: the form and limits of a
// specification, the configuration a patched program carries, what a
// file is (a program, a disk image, or something dravel refuses), a
// disk's directory as LOAD"$",8 lists it, and which program a name on
// the command line picks. dravel decides; this only foresees.
// tests/web/rules_test.mjs holds every answer here against the built
// dravel (and the simulated C64 for what the quorin receives).
// A classic script: browsers load no modules from file://.

var DravelRules = (function () {
  'use strict';

  var startup = DRAVEL_STARTUP;
  var BLOCK = startup.block.length;
  var NOP = 0xea;
  var LOAD_ADDRESS = 0x0801;
  // The largest body plus one, and what is read of a program patched
  // before (a second block and trailer): as dravel bounds them.
  var BODY_LIMIT = 51198 - BLOCK;
  var READ_LIMIT = BODY_LIMIT + BLOCK;
  var BUTTONS = 4;
  var NATIVE_LINES = 16;  // ports a and b
  var PORTS = 'abcdefghijklmnopqrstuvwxyz';

  // -------------------------------------------------------------------
  // Specifications.

  var keyByName = {};  // every name dravel takes, lower case -> key
  var keyByValue = {};
  DRAVEL_KEYS.forEach(function (group) {
    group.keys.forEach(function (k) {
      var key = { name: k[0], label: k[1], value: k[2], aliases: k[3] || [] };
      [key.name].concat(key.aliases).forEach(function (n) { keyByName[n] = key; });
      if (!(key.value in keyByValue)) keyByValue[key.value] = key;
    });
  });

  function pinName(pin) { return PORTS.charAt(pin >> 3) + (pin & 7); }

  // dravel folds ASCII letters only, as strcasecmp does without a locale.
  function asciiLower(s) { return s.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); }); }

  // The specifications in the order given, as dravel reads them, up to
  // the first it refuses: `refused` names it and why ('malformed' is the
  // one dravel gives no message for; 'unknown-key', 'all-buttons-defined',
  // 'not-native', 'second-switch'). Buttons take slots in order.
  function readSpecs(specs) {
    var result = { buttons: [], enable: null, refused: null };
    var current = 0;
    for (var i = 0; i < specs.length; i++) {
      var s = specs[i];
      if (s.length <= 3 || !/^[a-z][0-7]:/.test(s)) return refuse(result, s, 'malformed');
      var pin = (s.charCodeAt(0) - 97) * 8 + (s.charCodeAt(1) - 48);
      var name = asciiLower(s.slice(3));
      if (name in keyByName) {
        if (current++ >= BUTTONS) return refuse(result, s, 'all-buttons-defined');
        if (pin >= NATIVE_LINES) return refuse(result, s, 'not-native');
        result.buttons.push({ spec: s, pin: pin, value: keyByName[name].value, key: keyByName[name] });
      } else if (name === 'on' || name === 'off') {
        if (result.enable !== null) return refuse(result, s, 'second-switch');
        result.enable = { spec: s, pin: pin, level: name === 'on' ? 0 : 1 };
      } else {
        return refuse(result, s, 'unknown-key', name);
      }
    }
    return result;
  }

  function refuse(result, spec, reason, name) {
    result.refused = { spec: spec, reason: reason, name: name };
    return result;
  }

  // The nearest names dravel knows for one it does not: a key's label
  // ("1" is "one"), names it begins or ends, then those a letter or two
  // away. Canonical names only, at most `count`.
  function suggestKeys(typed, count) {
    var t = asciiLower(typed);
    var found = [];
    var add = function (key) {
      if (key && found.indexOf(key.name) < 0 && found.length < count) found.push(key.name);
    };
    Object.keys(keyByValue).forEach(function (v) {
      if (keyByValue[v].label.toLowerCase() === t) add(keyByValue[v]);
    });
    if (t.length >= 2) {
      Object.keys(keyByName).forEach(function (n) {
        if (n.length >= 2 && (n.indexOf(t) === 0 || t.indexOf(n) === 0)) add(keyByName[n]);
      });
    }
    // Of names as near, those as long as the one typed first (f2: f1, f3).
    var scored = Object.keys(keyByName).map(function (n) { return [distance(t, n), Math.abs(n.length - t.length), n]; });
    scored.sort(function (a, b) { return a[0] - b[0] || a[1] - b[1] || (a[2] < b[2] ? -1 : 1); });
    scored.forEach(function (sn) {
      if (sn[0] <= Math.max(1, Math.min(2, Math.floor(t.length / 3)))) add(keyByName[sn[2]]);
    });
    return found;
  }

  function distance(a, b) {
    var row = [];
    for (var j = 0; j <= b.length; j++) row.push(j);
    for (var i = 1; i <= a.length; i++) {
      var prev = row[0];
      row[0] = i;
      for (var k = 1; k <= b.length; k++) {
        var here = row[k];
        row[k] = Math.min(row[k] + 1, row[k - 1] + 1, prev + (a[i - 1] === b[k - 1] ? 0 : 1));
        prev = here;
      }
    }
    return row[b.length];
  }

  // What the quorin receives from the block for a configuration: each
  // button in slot order, then the switch, three bytes a command, each
  // byte least significant bit first.
  function received(config) {
    var commands = config.buttons.map(function (b) { return [startup.CMD_BUTTON, b.pin, b.value]; });
    if (config.enable !== null) commands.push([startup.CMD_ENABLE, config.enable.pin, config.enable.level]);
    return commands;
  }

  // -------------------------------------------------------------------
  // A program dravel patched before: the configuration it carries. The
  // block unchanged but for the patch points, each slot as dravel leaves
  // it (its code with any values, or NOPs), and a restore address that
  // names the trailer.

  function slotState(file, offset, size, pin, value) {
    var nops = true, same = true;
    for (var k = 0; k < size; k++) {
      nops = nops && file[offset + k] === NOP;
      if (k !== pin && k !== value) same = same && file[offset + k] === startup.block[offset + k];
    }
    return nops ? 'unused' : same ? 'used' : 'foreign';
  }

  var BUTTON_SLOTS = [startup.OFFSET_SLOT1, startup.OFFSET_SLOT2, startup.OFFSET_SLOT3, startup.OFFSET_SLOT4];

  function inPatchPoint(o) {
    if (o === startup.OFFSET_RESTORE_SRC || o === startup.OFFSET_RESTORE_SRC + 1) return true;
    if (o >= startup.OFFSET_ENABLE && o < startup.OFFSET_ENABLE + startup.ENABLE_SLOT_SIZE) return true;
    return BUTTON_SLOTS.some(function (s) { return o >= s && o < s + startup.BUTTON_SLOT_SIZE; });
  }

  // The configuration as readSpecs gives one, with the specifications
  // that make it again, or null for a program dravel did not patch.
  function carried(file) {
    var length = file.length - 2;
    if (file[0] !== (LOAD_ADDRESS & 0xff) || file[1] !== LOAD_ADDRESS >> 8 || length < 2 * BLOCK) return null;
    for (var o = 2; o < BLOCK; o++) {
      if (!inPatchPoint(o) && file[o] !== startup.block[o]) return null;
    }
    var config = { buttons: [], enable: null, refused: null };
    for (var i = 0; i < BUTTON_SLOTS.length; i++) {
      var state = slotState(file, BUTTON_SLOTS[i], startup.BUTTON_SLOT_SIZE, startup.BUTTON_PIN, startup.BUTTON_VALUE);
      if (state === 'foreign') return null;
      if (state === 'used') {
        var pin = file[BUTTON_SLOTS[i] + startup.BUTTON_PIN], value = file[BUTTON_SLOTS[i] + startup.BUTTON_VALUE];
        var key = keyByValue[value];
        config.buttons.push({ pin: pin, value: value, key: key, spec: pinName(pin) + ':' + (key ? key.name : '?') });
      }
    }
    var e = slotState(file, startup.OFFSET_ENABLE, startup.ENABLE_SLOT_SIZE, startup.ENABLE_PIN, startup.ENABLE_VALUE);
    if (e === 'foreign') return null;
    if (e === 'used') {
      var epin = file[startup.OFFSET_ENABLE + startup.ENABLE_PIN], level = file[startup.OFFSET_ENABLE + startup.ENABLE_VALUE];
      config.enable = { pin: epin, level: level, spec: pinName(epin) + ':' + (level === 0 ? 'on' : 'off') };
    }
    var source = file[startup.OFFSET_RESTORE_SRC] | file[startup.OFFSET_RESTORE_SRC + 1] << 8;
    if (source !== ((LOAD_ADDRESS + length - BLOCK) & 0xffff)) return null;
    return config;
  }

  // The specifications that make a configuration, the switch first as
  // the manual writes them; null when one cannot be written (a key value
  // that no name sends, a level dravel never writes).
  function specsOf(config) {
    var specs = [];
    if (config.enable !== null) {
      if (config.enable.level > 1 || config.enable.pin >= PORTS.length * 8) return null;
      specs.push(config.enable.spec);
    }
    for (var i = 0; i < config.buttons.length; i++) {
      if (!config.buttons[i].key || config.buttons[i].pin >= NATIVE_LINES) return null;
      specs.push(config.buttons[i].spec);
    }
    return specs;
  }

  // -------------------------------------------------------------------
  // Disk images: each format as data, as its drive lays out its disks. A
  // format is known by its size alone (with or without an error byte for
  // each block behind the blocks); its zones give the sectors of each
  // track, a D71's beginning again on its second side; its BAM areas say
  // where each track's count of free blocks and its map are kept (track,
  // sector, the first track's byte, the stride), and on which disks.

  var ZONES_1541 = [[17, 21], [24, 19], [30, 18], [42, 17]];
  var D64_MAIN = { first: 1, last: 35, count: [18, 0, 0x04, 4], map: [18, 0, 0x05, 4], mapBytes: 3, kept: 'always' };
  // Tracks 36 to 40 where the DOS that made a 40-track disk keeps them:
  // SpeedDOS behind the disk name, DolphinDOS before.
  var SPEEDDOS = { first: 36, last: 40, count: [18, 0, 0xc0, 4], map: [18, 0, 0xc1, 4], mapBytes: 3, kept: 'if-consistent' };
  var DOLPHINDOS = { first: 36, last: 40, count: [18, 0, 0xac, 4], map: [18, 0, 0xad, 4], mapBytes: 3, kept: 'if-consistent' };
  // A double-sided disk (bit 7 of the header's byte 3) keeps its second
  // side's counts behind the first side's BAM and their maps on track 53;
  // the 1571 counts that side afresh from the maps.
  var SECOND_SIDE = { first: 36, last: 70, count: [18, 0, 0xdd, 1], map: [53, 0, 0x00, 3], mapBytes: 3,
    kept: 'if-double-sided', fromMaps: true };

  function disk1541(name, tracks, sideTracks, areas) {
    return { name: name, tracks: tracks, sideTracks: sideTracks, zones: ZONES_1541, header: [18, 0], dir: [18, 1],
      dirFromHeader: false, starThenEnd: false, mark: null, nameAt: 0x90, idAt: 0xa2, areas: areas };
  }

  var FORMATS = [
    disk1541('D64', 35, 0, [D64_MAIN]),
    disk1541('D64', 40, 0, [D64_MAIN, SPEEDDOS, DOLPHINDOS]),
    disk1541('D64', 42, 0, [D64_MAIN, SPEEDDOS, DOLPHINDOS]),
    disk1541('D71', 70, 35, [D64_MAIN, SECOND_SIDE]),
    // The 1581 takes its first directory sector from the header's link,
    // matches what follows a `*` against a name's end, and takes only a
    // disk whose BAM carries its version and the version's complement.
    { name: 'D81', tracks: 80, sideTracks: 0, zones: [[80, 40]], header: [40, 0], dir: [40, 3], dirFromHeader: true,
      starThenEnd: true, mark: [40, 1, 2, [0x44, 0xbb]], nameAt: 0x04, idAt: 0x16,
      areas: [{ first: 1, last: 40, count: [40, 1, 0x10, 6], map: [40, 1, 0x11, 6], mapBytes: 5, kept: 'always' },
        { first: 41, last: 80, count: [40, 2, 0x10, 6], map: [40, 2, 0x11, 6], mapBytes: 5, kept: 'always' }] },
  ];

  function sectorsOn(format, track) {
    var t = format.sideTracks !== 0 && track > format.sideTracks ? track - format.sideTracks : track;
    for (var z = 0; z < format.zones.length; z++) if (t <= format.zones[z][0]) return format.zones[z][1];
    return 0;
  }

  FORMATS.forEach(function (f) {
    f.firstOfTrack = [0, 0];
    for (var t = 1; t <= f.tracks; t++) f.firstOfTrack.push(f.firstOfTrack[t] + sectorsOn(f, t));
    f.sectors = f.firstOfTrack[f.tracks + 1];
  });

  // Kinds of file that hold C64 programs but that dravel does not patch,
  // known by a signature at their start or by their size.
  var FOREIGN = [
    { signature: 'GCR-1541', kind: 'G64' }, { signature: 'GCR-1571', kind: 'G71' },
    { signature: 'MNIB-1541-RAW', kind: 'NIB' }, { signature: 'C\x15\x41\x64', kind: 'X64' },
    { signature: 'C64File', kind: 'P00' }, { signature: 'C64-TAPE-RAW', kind: 'TAP' },
    { signature: 'C64 CARTRIDGE', kind: 'CRT' },
    { size: 533248, kind: 'D80' }, { size: 1066496, kind: 'D82' },
    { size: 829440, kind: 'D1M' }, { size: 1658880, kind: 'D2M' }, { size: 3317760, kind: 'D4M' },
  ];
  var TAPE_SIGNATURES = ['C64 tape image file', 'C64S tape file', 'C64S tape image file'];
  var TAPE_HEADER = 64, TAPE_ENTRY = 32, TAPE_NORMAL_FILE = 1;
  // dravel reads no larger file whole.
  var IMAGE_LIMIT = 4 << 20;

  function formatOfSize(size) {
    for (var i = 0; i < FORMATS.length; i++) {
      if (size === 256 * FORMATS[i].sectors || size === 257 * FORMATS[i].sectors) return FORMATS[i];
    }
    return null;
  }

  function offsetOf(format, track, sector) {
    if (track < 1 || track > format.tracks || sector >= sectorsOn(format, track)) return -1;
    return 256 * (format.firstOfTrack[track] + sector);
  }

  function hasMark(format, bytes) {
    if (format.mark === null) return true;
    var at = offsetOf(format, format.mark[0], format.mark[1]) + format.mark[2];
    return bytes[at] === format.mark[3][0] && bytes[at + 1] === format.mark[3][1];
  }

  function startsWith(bytes, text) {
    if (bytes.length < text.length) return false;
    for (var k = 0; k < text.length; k++) if (bytes[k] !== text.charCodeAt(k)) return false;
    return true;
  }

  function isTape(bytes) {
    return bytes.length >= TAPE_HEADER && TAPE_SIGNATURES.some(function (s) { return startsWith(bytes, s); });
  }

  // -------------------------------------------------------------------
  // The BAM, as the areas a disk keeps.

  function bamAt(format, where, area, track) {
    return offsetOf(format, where[0], where[1]) + where[2] + where[3] * (track - area.first);
  }

  // A map of up to 40 bits, as a number: exact in a double.
  function mapOf(bytes, format, area, track) {
    var at = bamAt(format, area.map, area, track), map = 0;
    for (var k = area.mapBytes - 1; k >= 0; k--) map = map * 256 + bytes[at + k];
    return map;
  }

  function bitCount(map) {
    var n = 0;
    for (; map > 0; map = Math.floor(map / 2)) n += map % 2;
    return n;
  }

  function countOf(bytes, format, area, track) {
    return area.fromMaps ? bitCount(mapOf(bytes, format, area, track)) : bytes[bamAt(format, area.count, area, track)];
  }

  // Which areas the disk keeps: of two that keep tracks 36 to 40, the one
  // consistent (no sector the track lacks, counts that agree with the
  // maps) and not empty; none such, those consistent. Two such disagree,
  // and dravel refuses the disk.
  function keptAreas(bytes, format) {
    var header = offsetOf(format, format.header[0], format.header[1]);
    var consistent = [], kept = [], inUse = -1, damaged = false;
    format.areas.forEach(function (a, i) {
      var ok = true, empty = true;
      for (var t = a.first; t <= a.last; t++) {
        var map = mapOf(bytes, format, a, t), count = bytes[bamAt(format, a.count, a, t)];
        ok = ok && map < Math.pow(2, sectorsOn(format, t)) && (a.fromMaps || bitCount(map) === count);
        empty = empty && map === 0 && count === 0;
      }
      consistent[i] = ok;
      kept[i] = a.kept === 'always' || (a.kept === 'if-double-sided' && (bytes[header + 3] & 0x80) !== 0);
      if (a.kept !== 'if-consistent' || !ok || empty) return;
      if (inUse >= 0) damaged = true; else inUse = i;
    });
    var areas = format.areas.filter(function (a, i) {
      return a.kept === 'if-consistent' ? (inUse >= 0 ? i === inUse : consistent[i]) : kept[i];
    });
    return { areas: areas, damaged: damaged };
  }

  // As the DOS counts them: every track the BAM keeps but the directory's.
  function blocksFree(bytes, format, areas) {
    var free = 0, counted = {};
    areas.forEach(function (a) {
      for (var t = a.first; t <= a.last; t++) {
        if (t !== format.dir[0] && !counted[t]) free += countOf(bytes, format, a, t);
        counted[t] = true;
      }
    });
    return free;
  }

  // -------------------------------------------------------------------
  // Names.

  var PADDING = 0xa0;
  var TYPES = ['DEL', 'SEQ', 'PRG', 'USR', 'REL', 'CBM', '???', '???'];
  var CLOSED = 0x80, LOCKED = 0x40, TYPE_PRG = 2;

  // A name's bytes as the C64 shows them in its first character set.
  function shown(bytes) {
    var out = '';
    for (var k = 0; k < bytes.length; k++) {
      var c = bytes[k];
      if (c >= 0xc1 && c <= 0xda) c -= 0x80;
      out += c === 0xa0 ? ' ' : c === 0x5c ? '£' : c === 0x5e ? '↑' : c === 0x5f ? '←' : c >= 0x20 && c < 0x5c ? String.fromCharCode(c)
        : c === 0x5d ? ']' : c === 0x5b ? '[' : '·';
    }
    return out;
  }

  // A name as it is typed on the command line: what has no ASCII form,
  // or could not be typed back (a quote, a colon), as `?`, which matches it.
  function typed(name) {
    var out = '';
    for (var k = 0; k < name.length; k++) {
      var c = name[k];
      var letter = c >= 0xc1 && c <= 0xda ? c - 0x80 : c;
      var plain = letter >= 0x20 && letter <= 0x5d && letter !== 0x22 && letter !== 0x3a && letter !== 0x5c;
      out += plain ? String.fromCharCode(letter) : '?';
    }
    return out;
  }

  function nameBytes(raw) {
    var name = [];
    for (var k = 0; k < 16 && raw[k] !== PADDING; k++) name.push(raw[k]);
    return name;
  }

  var utf8 = new TextEncoder();

  function upper(c) { return c >= 0x61 && c <= 0x7a ? c - 0x20 : c; }

  // A `?` matches any character of a name but the padding that ends it.
  function sameCharacter(wanted, c) {
    if (wanted >= 0x41 && wanted <= 0x5a) return c === wanted || c === wanted + 0x80;
    return c === wanted || (wanted === 0x3f && c !== PADDING);
  }

  // The 1581 matches what follows a `*` from the name's last character
  // backwards; past the name's start only a `?` matches.
  function endMatches(raw, suffix) {
    var k = 15;
    while (k >= 0 && raw[k] === PADDING) k--;
    for (var j = suffix.length - 1; j >= 0; j--, k--) {
      var p = upper(suffix[j]);
      if (p !== 0x3f && (k < 0 || !sameCharacter(p, raw[k]))) return false;
    }
    return true;
  }

  // Whether a name typed after the image's name picks an entry, as the
  // drive's DOS compares: the pattern's first 16 bytes (as dravel gets
  // them, UTF-8), `?` any one character, `*` the rest; a pattern that ends
  // before 16 needs the name to end there.
  function nameMatches(raw, pattern, starThenEnd) {
    var codes = Array.prototype.slice.call(utf8.encode(pattern), 0, 16);
    for (var k = 0; k < codes.length; k++) {
      var p = upper(codes[k]);
      if (p === 0x2a) return !starThenEnd || endMatches(raw, codes.slice(k + 1));
      if (!sameCharacter(p, raw[k])) return false;
    }
    return codes.length === 16 || raw[codes.length] === PADDING;
  }

  // -------------------------------------------------------------------
  // A disk's directory as LOAD"$",8 lists it: the disk's name and ID, each
  // entry that has a type (name, type, blocks, whether it is closed and
  // locked), and the blocks free. `damaged` tells of a directory that
  // leaves the disk or loops, or a BAM that keeps tracks twice, which
  // dravel refuses; the entries before it are listed.

  function errorByte(bytes, format, offset) {
    return bytes.length === 257 * format.sectors ? bytes[256 * format.sectors + offset / 256] : 1;
  }

  function readDisk(bytes, format) {
    var header = offsetOf(format, format.header[0], format.header[1]);
    var bam = keptAreas(bytes, format);
    var dir = {
      kind: 'disk', format: format.name, bytes: bytes, formatData: format,
      name: shown(nameBytes(bytes.subarray(header + format.nameAt, header + format.nameAt + 16))),
      id: shown(Array.prototype.slice.call(bytes, header + format.idAt, header + format.idAt + 5)),
      entries: [], blocksFree: blocksFree(bytes, format, bam.areas), damaged: bam.damaged, unreadable: false,
    };
    // The header and the BAM's sectors, then the directory's: the drive
    // must read them all.
    var system = [header];
    bam.areas.forEach(function (a) {
      system.push(offsetOf(format, a.count[0], a.count[1]), offsetOf(format, a.map[0], a.map[1]));
    });
    var seen = {};
    system.forEach(function (at) { seen[at] = true; });
    var t = format.dir[0], s = format.dirFromHeader ? bytes[header + 1] : format.dir[1];
    while (t !== 0) {
      var at = offsetOf(format, t, s);
      if (at < 0 || seen[at]) {
        dir.damaged = true;
        break;
      }
      seen[at] = true;
      system.push(at);
      for (var k = 0; k < 8; k++) {
        var e = at + 32 * k;
        var type = bytes[e + 2];
        if (type === 0) continue;
        var raw = Array.prototype.slice.call(bytes, e + 5, e + 21);
        var closed = (type & CLOSED) !== 0, prg = (type & 7) === TYPE_PRG;
        dir.entries.push({
          offset: e, index: dir.entries.length,
          name: shown(nameBytes(raw)), typed: typed(nameBytes(raw)), raw: raw,
          type: TYPES[type & 7], closed: closed, locked: (type & LOCKED) !== 0,
          blocks: bytes[e + 30] | bytes[e + 31] << 8,
          // A PRG the drive finds by name, and one dravel offers.
          prg: prg, program: closed && prg,
          hasBlocks: bytes[e + 3] !== 0, track: bytes[e + 3], sector: bytes[e + 4],
        });
      }
      t = bytes[at];
      s = bytes[at + 1];
    }
    dir.unreadable = system.some(function (o) { return errorByte(bytes, format, o) > 1; });
    return dir;
  }

  // A file's blocks along its chain, by offset; null where the chain
  // leaves the disk or loops.
  function chainOf(dir, entry) {
    var format = dir.formatData, bytes = dir.bytes, blocks = [], seen = {};
    for (var t = entry.track, s = entry.sector; t !== 0;) {
      var at = offsetOf(format, t, s);
      if (at < 0 || seen[at]) return null;
      seen[at] = true;
      blocks.push(at);
      t = bytes[at];
      s = bytes[at + 1];
    }
    return blocks;
  }

  // -------------------------------------------------------------------
  // A tape archive (T64): a header (the signature, the room for entries
  // and how many are used, the tape's name), then 32 bytes for each entry
  // (its type, start and end address, where its data lies, its name), then
  // the data. Old archives often give a wrong end address; a file's data
  // runs, as emulators and dravel take it, up to where the next file's
  // begins, or to the archive's end.

  function word(bytes, at) { return bytes[at] | bytes[at + 1] << 8; }
  function longWord(bytes, at) { return (bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) + bytes[at + 3] * 0x1000000; }

  // The spaces (or nothing) that pad a tape's name are a disk's padding.
  function tapeName(bytes, at) {
    var raw = Array.prototype.slice.call(bytes, at, at + 16);
    for (var k = 15; k >= 0 && (raw[k] === 0x20 || raw[k] === 0 || raw[k] === PADDING); k--) raw[k] = PADDING;
    return raw;
  }

  function readTape(bytes) {
    var most = word(bytes, 0x22) || 1;  // a broken 0 is taken for 1
    var table = TAPE_HEADER + TAPE_ENTRY * most;
    var dir = {
      kind: 'tape', format: 'T64', bytes: bytes, formatData: null,
      name: shown(Array.prototype.slice.call(bytes, 0x28, 0x40)).replace(/[ \u00b7]+$/, ''),
      id: '', entries: [], blocksFree: null, damaged: false, unreadable: false, room: most,
    };
    if (table > bytes.length || word(bytes, 0x24) > most) {
      dir.damaged = true;
      return dir;
    }
    for (var i = 0; i < most; i++) {
      var e = TAPE_HEADER + TAPE_ENTRY * i;
      if (bytes[e] === 0) continue;
      var raw = tapeName(bytes, e + 16);
      var program = bytes[e] === TAPE_NORMAL_FILE;
      dir.entries.push({
        offset: e, index: dir.entries.length, name: shown(nameBytes(raw)), typed: typed(nameBytes(raw)), raw: raw,
        type: program ? 'PRG' : '???', closed: true, locked: false, prg: program, program: program, hasBlocks: true,
        start: word(bytes, e + 2), givenEnd: word(bytes, e + 4), dataAt: longWord(bytes, e + 8),
      });
    }
    // Each file's length, up to the next file's data; an entry whose data
    // lies outside the archive's, or two that begin at the same byte, are
    // damage dravel refuses.
    dir.entries.forEach(function (e) {
      var end = bytes.length;
      e.outside = e.dataAt < table || e.dataAt > bytes.length;
      e.shared = false;
      dir.entries.forEach(function (o) {
        if (o === e) return;
        if (o.dataAt === e.dataAt) e.shared = true;
        if (o.dataAt > e.dataAt && o.dataAt < end) end = o.dataAt;
      });
      e.length = e.outside ? 0 : end - e.dataAt;
      e.end = (e.start + e.length) & 0xffff;
      e.blocks = Math.ceil((e.length + 2) / 254);
    });
    return dir;
  }

  // -------------------------------------------------------------------
  // What dravel makes of a file and of the program it takes off an image.

  function loadOf(bytes) { return (bytes.length > 0 ? bytes[0] : 0) | (bytes.length > 1 ? bytes[1] << 8 : 0); }

  // dravel reads a file whole, as a possible image, unless it loads at
  // $0801 and is no larger than a program it reads.
  function readWhole(bytes) {
    return (loadOf(bytes) !== LOAD_ADDRESS || bytes.length - 2 > READ_LIMIT) && bytes.length <= IMAGE_LIMIT;
  }

  function looksLike(bytes) {
    if (bytes.length === 0) return 'empty';
    if (startsWith(bytes, 'PK\x03\x04') || startsWith(bytes, 'PK\x05\x06')) return 'zip';
    // Begun as an archive, but shorter than an archive's header.
    if (TAPE_SIGNATURES.some(function (s) { return startsWith(bytes, s); })) return 't64';
    return null;
  }

  // A program file as dravel checks one: 'load-address', 'too-big', or a
  // program (patched before or not).
  function programIdentity(bytes) {
    var load = loadOf(bytes);
    if (load !== LOAD_ADDRESS) return { kind: 'load-address', load: load, looks: looksLike(bytes) };
    var length = bytes.length - 2;
    if (length >= READ_LIMIT) return { kind: 'too-big', length: length, looks: looksLike(bytes) };
    var config = carried(bytes);
    if (config !== null) length -= BLOCK;
    if (length >= BODY_LIMIT) return { kind: 'too-big', length: length, looks: looksLike(bytes) };
    return { kind: 'program', length: length, carried: config };
  }

  // What a file is: an image dravel patches on ('disk', 'tape'), one of a
  // kind it names but does not patch ('unsupported', `what` the kind), or
  // a program file (as programIdentity).
  function identify(bytes) {
    if (readWhole(bytes)) {
      var format = formatOfSize(bytes.length);
      if (format !== null && !hasMark(format, bytes)) return { kind: 'unsupported', what: format.name, looks: 'foreign-d81' };
      if (format !== null) return { kind: 'disk', format: format.name };
      if (isTape(bytes)) return { kind: 'tape', format: 'T64' };
      for (var i = 0; i < FOREIGN.length; i++) {
        var k = FOREIGN[i];
        if (k.signature ? startsWith(bytes, k.signature) : bytes.length === k.size) {
          return { kind: 'unsupported', what: k.kind, looks: k.kind.toLowerCase() };
        }
      }
    }
    return programIdentity(bytes);
  }

  // The directory of an image dravel patches on, or null.
  function readDirectory(bytes) {
    var id = identify(bytes);
    if (id.kind === 'disk') return readDisk(bytes, formatOfSize(bytes.length));
    if (id.kind === 'tape') return readTape(bytes);
    return null;
  }

  // The entry the drive finds: with no name the first PRG, the one
  // LOAD"*",8 loads on a freshly reset drive (closed or not); with one the
  // first PRG it matches.
  function pick(dir, pattern) {
    var star = dir.formatData !== null && dir.formatData.starThenEnd;
    for (var i = 0; i < dir.entries.length; i++) {
      var e = dir.entries[i];
      if (e.prg && nameMatches(e.raw, pattern === null ? '*' : pattern, star)) return e;
    }
    return null;
  }

  // A program file's bytes on the image, or null where a disk's chain
  // leaves the disk, loops or ends in a block that says it holds nothing.
  function readFile(dir, entry) {
    if (dir.kind === 'tape') {
      if (entry.outside) return null;
      var out = new Uint8Array(2 + entry.length);
      out[0] = entry.start & 0xff;
      out[1] = entry.start >> 8;
      out.set(dir.bytes.subarray(entry.dataAt, entry.dataAt + entry.length), 2);
      return out;
    }
    var blocks = chainOf(dir, entry);
    return blocks === null ? null : dataOf(dir, blocks);
  }

  // A disk file's bytes from its blocks, in chain order; null where a last
  // block says it holds none.
  function dataOf(dir, blocks) {
    var parts = [], length = 0;
    for (var b = 0; b < blocks.length; b++) {
      var at = blocks[b], bytes = dir.bytes;
      var n = bytes[at] !== 0 ? 254 : bytes[at + 1] - 1;
      if (n < 1) return null;
      parts.push(bytes.subarray(at + 2, at + 2 + n));
      length += n;
    }
    var file = new Uint8Array(length);
    for (var i = 0, o = 0; i < parts.length; o += parts[i].length, i++) file.set(parts[i], o);
    return file;
  }

  // What dravel does with an image and a name (null: LOAD"*",8's
  // program): the entry it takes and the program on it (as
  // programIdentity), or why it refuses: 'damaged', 'no-program',
  // 'never-closed', 'no-blocks', 'unreadable', or the program's own
  // 'load-address' or 'too-big'. What it finds only as it lays out the
  // patched program (room on the disk, the BAM against the chains) is
  // left to it.
  function verdict(dir, pattern) {
    if (dir.damaged) return { entry: null, refused: 'damaged' };
    var entry = pick(dir, pattern);
    if (entry === null) return { entry: null, refused: 'no-program' };
    var refuse = function (why) { return { entry: entry, refused: why }; };
    var file;
    if (dir.kind === 'tape') {
      var bad = dir.entries.some(function (e) { return e.outside; });
      if (bad || entry.shared) return refuse('damaged');
      file = readFile(dir, entry);
    } else {
      if (!entry.closed) return refuse('never-closed');
      if (!entry.hasBlocks) return refuse('no-blocks');
      var blocks = chainOf(dir, entry);
      if (blocks === null) return refuse('damaged');
      if (dir.unreadable || blocks.some(function (at) { return errorByte(dir.bytes, dir.formatData, at) > 1; })) {
        return refuse('unreadable');
      }
      file = dataOf(dir, blocks);
    }
    if (file === null) return refuse('damaged');
    var program = programIdentity(file);
    return { entry: entry, file: file, program: program, refused: program.kind === 'program' ? null : program.kind };
  }

  return {
    BUTTONS: BUTTONS, NATIVE_LINES: NATIVE_LINES, PORTS: PORTS, BODY_LIMIT: BODY_LIMIT,
    keyByName: keyByName, pinName: pinName, asciiLower: asciiLower,
    readSpecs: readSpecs, suggestKeys: suggestKeys, received: received,
    carried: carried, specsOf: specsOf,
    identify: identify, looksLike: looksLike, readDirectory: readDirectory, pick: pick, readFile: readFile,
    verdict: verdict,
  };
})();
