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
  // Disk images: each format as data. A format is recognised by its size
  // and a header that links to its directory; its geometry gives the
  // sectors of each track; its BAM where each track's count of free
  // blocks is kept.

  var FORMATS = [
    { name: 'D64', tracks: 35, zones: [[17, 21], [24, 19], [30, 18], [35, 17]], dirTrack: 18, dirSector: 1,
      header: 0, nameAt: 0x90, idAt: 0xa2, bam: [{ sector: 0, first: 1, last: 35, at: 4, size: 4 }] },
    { name: 'D64', tracks: 40, zones: [[17, 21], [24, 19], [30, 18], [40, 17]], dirTrack: 18, dirSector: 1,
      header: 0, nameAt: 0x90, idAt: 0xa2, bam: [{ sector: 0, first: 1, last: 35, at: 4, size: 4 }],
      // Tracks 36 to 40 where the DOS that made the disk keeps them, if it
      // did: behind the disk name (SpeedDOS), or before it (DolphinDOS).
      extensions: [{ sector: 0, first: 36, last: 40, at: 0xc0, size: 4 }, { sector: 0, first: 36, last: 40, at: 0xac, size: 4 }] },
    { name: 'D81', tracks: 80, zones: [[80, 40]], dirTrack: 40, dirSector: 3,
      header: 0, nameAt: 0x04, idAt: 0x16,
      bam: [{ sector: 1, first: 1, last: 40, at: 0x10, size: 6 }, { sector: 2, first: 41, last: 80, at: 0x10, size: 6 }] },
  ];

  function sectorsOn(format, track) {
    for (var z = 0; z < format.zones.length; z++) if (track <= format.zones[z][0]) return format.zones[z][1];
    return 0;
  }

  function sectorCount(format) {
    var n = 0;
    for (var t = 1; t <= format.tracks; t++) n += sectorsOn(format, t);
    return n;
  }

  FORMATS.forEach(function (f) {
    f.sectors = sectorCount(f);
    f.firstOfTrack = [0, 0];
    for (var t = 1; t <= f.tracks; t++) f.firstOfTrack.push(f.firstOfTrack[t] + sectorsOn(f, t));
  });

  // The format of a disk image dravel takes as one, or null: with or
  // without error bytes, its header linking to its first directory sector.
  function diskFormat(bytes) {
    for (var i = 0; i < FORMATS.length; i++) {
      var f = FORMATS[i];
      if (bytes.length !== 256 * f.sectors && bytes.length !== 257 * f.sectors) continue;
      var header = 256 * (f.firstOfTrack[f.dirTrack] + f.header);
      return bytes[header] === f.dirTrack && bytes[header + 1] === f.dirSector ? f : null;
    }
    return null;
  }

  function offsetOf(format, track, sector) {
    if (track < 1 || track > format.tracks || sector >= sectorsOn(format, track)) return -1;
    return 256 * (format.firstOfTrack[track] + sector);
  }

  // A BAM entry: its count, and a map with a bit set for each free sector.
  function entryAt(bytes, format, part, track) {
    var at = offsetOf(format, format.dirTrack, part.sector) + part.at + part.size * (track - part.first);
    var map = 0, bits = 0;
    for (var k = part.size - 1; k >= 1; k--) map = map * 256 + bytes[at + k];
    for (var m = map; m > 0; m = Math.floor(m / 2)) bits += m % 2;
    return { count: bytes[at], map: map, free: bits, at: at };
  }

  // The parts of the BAM in use: a 40-track disk's extension only where
  // its counts agree with its maps and it is not empty.
  function bamParts(bytes, format) {
    var parts = format.bam.slice();
    (format.extensions || []).some(function (ext) {
      var consistent = true, empty = true;
      for (var t = ext.first; t <= ext.last; t++) {
        var e = entryAt(bytes, format, ext, t);
        consistent = consistent && e.count === e.free && e.map < Math.pow(2, sectorsOn(format, t));
        for (var k = 0; k < ext.size; k++) empty = empty && bytes[e.at + k] === 0;
      }
      if (consistent && !empty) parts.push(ext);
      return consistent && !empty;
    });
    return parts;
  }

  // As the DOS counts them: every track the BAM keeps but the directory's.
  function blocksFree(bytes, format) {
    var free = 0;
    bamParts(bytes, format).forEach(function (part) {
      for (var t = part.first; t <= part.last; t++) {
        if (t !== format.dirTrack) free += entryAt(bytes, format, part, t).count;
      }
    });
    return free;
  }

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

  function nameBytes(bytes, at) {
    var name = [];
    for (var k = 0; k < 16 && bytes[at + k] !== PADDING; k++) name.push(bytes[at + k]);
    return name;
  }

  // The directory as LOAD"$",8 lists it: the disk's name and ID, each
  // entry that has a type (name, type, blocks, whether it is closed and
  // locked), and the blocks free. A program is an entry dravel can patch
  // when it is a closed PRG with blocks. `damaged` tells of a directory
  // that leaves the disk or loops; the entries before it are listed.
  function readDirectory(bytes) {
    var format = diskFormat(bytes);
    if (format === null) return null;
    var header = offsetOf(format, format.dirTrack, format.header);
    var dir = {
      format: format.name, bytes: bytes, formatData: format,
      name: shown(nameBytes(bytes, header + format.nameAt)),
      id: shown(Array.prototype.slice.call(bytes, header + format.idAt, header + format.idAt + 5)),
      entries: [], blocksFree: blocksFree(bytes, format), damaged: false,
    };
    var seen = {};
    for (var t = format.dirTrack, s = format.dirSector; t !== 0;) {
      var at = offsetOf(format, t, s);
      if (at < 0 || seen[at]) {
        dir.damaged = true;
        break;
      }
      seen[at] = true;
      for (var k = 0; k < 8; k++) {
        var e = at + 32 * k;
        if (bytes[e + 2] === 0) continue;
        var raw = nameBytes(bytes, e + 5);
        var type = bytes[e + 2];
        dir.entries.push({
          offset: e, index: dir.entries.length,
          name: shown(raw), typed: typed(raw), raw: Array.prototype.slice.call(bytes, e + 5, e + 21),
          type: TYPES[type & 7], closed: (type & CLOSED) !== 0, locked: (type & LOCKED) !== 0,
          blocks: bytes[e + 30] | bytes[e + 31] << 8,
          program: (type & CLOSED) !== 0 && (type & 7) === TYPE_PRG,
          hasBlocks: bytes[e + 3] !== 0,
          track: bytes[e + 3], sector: bytes[e + 4],
        });
      }
      t = bytes[at];
      s = bytes[at + 1];
    }
    return dir;
  }

  function upper(c) { return c >= 0x61 && c <= 0x7a ? c - 0x20 : c; }

  function sameCharacter(wanted, c) {
    if (wanted >= 0x41 && wanted <= 0x5a) return c === wanted || c === wanted + 0x80;
    return c === wanted;
  }

  // Whether a name typed after the image's name picks an entry: as the
  // DOS compares, at most the 16 characters of a name, `?` any one, `*`
  // the rest; a pattern that ends before 16 needs the name to end there.
  function nameMatches(raw, pattern) {
    for (var k = 0; k < 16; k++) {
      if (k >= pattern.length) return raw[k] === PADDING;
      var p = upper(pattern.charCodeAt(k));
      if (p === 0x2a) return true;
      if (p !== 0x3f && !sameCharacter(p, raw[k])) return false;
    }
    return pattern.length === 16 || pattern.charAt(16) === '*';
  }

  // The entry dravel patches: the first program, the one LOAD"*",8 loads
  // on a freshly reset drive, or with a name the first program it matches.
  function pick(dir, pattern) {
    for (var i = 0; i < dir.entries.length; i++) {
      var e = dir.entries[i];
      if (e.program && (pattern === null || nameMatches(e.raw, pattern))) return e;
    }
    return null;
  }

  // A program file's bytes on the disk, or null where its chain leaves
  // the disk, loops or ends in a block that says it holds nothing.
  function readFile(dir, entry) {
    var format = dir.formatData, bytes = dir.bytes;
    var parts = [], seen = {}, length = 0;
    for (var t = entry.track, s = entry.sector; t !== 0;) {
      var at = offsetOf(format, t, s);
      if (at < 0 || seen[at]) return null;
      seen[at] = true;
      var n = bytes[at] !== 0 ? 254 : bytes[at + 1] - 1;
      if (n < 1) return null;
      parts.push(bytes.subarray(at + 2, at + 2 + n));
      length += n;
      t = bytes[at];
      s = bytes[at + 1];
    }
    var file = new Uint8Array(length);
    for (var i = 0, o = 0; i < parts.length; o += parts[i].length, i++) file.set(parts[i], o);
    return file;
  }

  // -------------------------------------------------------------------
  // What a file is to dravel: a disk image, a program it patches, or one
  // it refuses ('load-address', 'too-big'); for these the page can name
  // what the file most likely is.

  function startsWith(bytes, text) {
    if (bytes.length < text.length) return false;
    for (var k = 0; k < text.length; k++) if (bytes[k] !== text.charCodeAt(k)) return false;
    return true;
  }

  function looksLike(bytes) {
    if (bytes.length === 0) return 'empty';
    if (startsWith(bytes, 'PK\x03\x04') || startsWith(bytes, 'PK\x05\x06')) return 'zip';
    if (startsWith(bytes, 'C64 tape image file') || startsWith(bytes, 'C64S tape')) return 't64';
    if (startsWith(bytes, 'C64-TAPE-RAW')) return 'tap';
    if (startsWith(bytes, 'C64 CARTRIDGE')) return 'crt';
    if (startsWith(bytes, 'GCR-1541')) return 'g64';
    if (bytes.length === 256 * 1366 || bytes.length === 257 * 1366) return 'd71';
    return null;
  }

  function identify(bytes) {
    if (diskFormat(bytes) !== null) return { kind: 'disk', format: diskFormat(bytes).name };
    var load = (bytes.length > 0 ? bytes[0] : 0) | (bytes.length > 1 ? bytes[1] << 8 : 0);
    if (load !== LOAD_ADDRESS) return { kind: 'load-address', load: load, looks: looksLike(bytes) };
    var length = bytes.length - 2;
    if (length >= READ_LIMIT) return { kind: 'too-big', length: length, looks: looksLike(bytes) };
    var config = carried(bytes);
    if (config !== null) length -= BLOCK;
    if (length >= BODY_LIMIT) return { kind: 'too-big', length: length, looks: looksLike(bytes) };
    return { kind: 'program', length: length, carried: config };
  }

  return {
    BUTTONS: BUTTONS, NATIVE_LINES: NATIVE_LINES, PORTS: PORTS, BODY_LIMIT: BODY_LIMIT,
    keyByName: keyByName, pinName: pinName, asciiLower: asciiLower,
    readSpecs: readSpecs, suggestKeys: suggestKeys, received: received,
    carried: carried, specsOf: specsOf,
    identify: identify, looksLike: looksLike, readDirectory: readDirectory, pick: pick, readFile: readFile,
  };
})();
