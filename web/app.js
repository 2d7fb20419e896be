// The page's own part: it gathers the program and the specifications,
// runs dravel.wasm on them with the file in memory, and shows what dravel
// wrote. What dravel decides it decides; what the page must foresee of it
// (rules.js) is held against the built dravel by the tests. The page adds
// only its own words beside dravel's, and one rule of its own: a line
// carries one thing, the EN line or one button.
// A classic script: browsers load no modules from file://.

(function () {
  'use strict';

  var R = DravelRules;
  var STORE = 'dravel.specifications';
  var DEFAULT_SPECS = 'a0:on b1:space';
  var C64_FILE = /\.(prg|d64|d71|d81|t64)$/i;
  // Larger than any program, disk image or tape archive dravel takes, by
  // far; and than any ZIP of them a player would download.
  var MEMBER_LIMIT = 4 << 20;
  var FILE_LIMIT = 256 << 20;

  var el = function (id) { return document.getElementById(id); };
  var module = null;    // dravel.wasm, compiled once
  var program = null;   // { name, bytes, identity, dir, entry, pattern, from }
  var archive = null;   // { name, bytes, members }

  function make(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'className') e.className = attrs[k]; else e.setAttribute(k, attrs[k]);
    });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // ---------------------------------------------------------------------
  // The configuration. The text field is what dravel is given; the lines
  // are another way to write it: the switch and the buttons that are
  // there, each on the line it names. What the lines cannot show stays in
  // the text only (`extra`).

  var switchRow = null;
  var buttonRows = [];
  var extra = [];

  function optionsOf(select, values, labels) {
    values.forEach(function (v, i) { select.appendChild(make('option', { value: v }, labels ? labels[i] : v)); });
    return select;
  }

  function control(row, cls, text, input) {
    var wrap = make('span', { className: 'field ' + cls });
    // The column heads show what each is; the label says it to a reader.
    var label = make('label', { className: 'vh' }, text);
    wrap.appendChild(label);
    wrap.appendChild(input);
    row.box.appendChild(wrap);
    row.named.push([input, cls, label]);
    input.addEventListener('change', formChanged);
    return input;
  }

  function newRow(kind) {
    var row = { kind: kind, named: [] };
    row.box = make('div', { className: 'line ' + kind, role: 'group' });
    row.nameEl = make('span', { className: 'line-name' });
    row.box.appendChild(row.nameEl);
    var ports = kind === 'switch' ? R.PORTS.split('') : ['a', 'b'];
    row.port = control(row, 'port', 'Port', optionsOf(make('select'), ports));
    row.bit = control(row, 'bit', 'Bit', optionsOf(make('select'), ['0', '1', '2', '3', '4', '5', '6', '7']));
    if (kind === 'switch') {
      row.what = control(row, 'state', 'State', optionsOf(make('select'), ['on', 'off', ''],
        ['on', 'off', 'not used']));
    } else {
      row.what = control(row, 'key', 'Key sent', make('input', {
        type: 'text', list: 'key-names', autocomplete: 'off', autocapitalize: 'none', spellcheck: 'false',
        placeholder: 'space', className: 'key-input' }));
      row.what.addEventListener('input', function () {
        lowerInPlace(row.what);
        formChanged();
      });
      row.remove = make('button', { type: 'button', className: 'secondary remove' }, 'Remove');
      row.remove.addEventListener('click', function () { removeButton(row); });
      row.box.appendChild(row.remove);
    }
    row.mistake = make('p', { className: 'mistake', 'aria-live': 'polite' });
    row.box.appendChild(row.mistake);
    return row;
  }

  // A row's ids follow its place: button1 is the first button shown.
  function number(row, id, name) {
    row.id = id;
    row.nameEl.textContent = name;
    row.nameEl.id = id + '-name';
    row.box.setAttribute('aria-labelledby', row.nameEl.id);
    row.mistake.id = id + '-mistake';
    row.named.forEach(function (n) {
      n[0].id = id + '-' + n[1];
      n[2].htmlFor = n[0].id;
      n[0].setAttribute('aria-describedby', row.mistake.id);
    });
    if (row.remove) {
      row.remove.id = id + '-remove';
      row.remove.setAttribute('aria-describedby', row.nameEl.id);
    }
  }

  function setRow(row, pin, what) {
    row.port.value = R.PORTS.charAt(pin >> 3);
    row.bit.value = String(pin & 7);
    row.what.value = what;
  }

  function rowPin(row) { return (row.port.value.charCodeAt(0) - 97) * 8 + Number(row.bit.value); }

  function layOutRows() {
    var box = el('lines');
    box.textContent = '';
    var heads = make('div', { className: 'line heads', 'aria-hidden': 'true' });
    ['', 'Port', 'Bit', 'Key, or EN state', ''].forEach(function (t) { heads.appendChild(make('span', {}, t)); });
    box.appendChild(heads);
    number(switchRow, 'switch', 'Switch (EN)');
    box.appendChild(switchRow.box);
    buttonRows.forEach(function (row, i) {
      number(row, 'button' + (i + 1), 'Button ' + (i + 1));
      box.appendChild(row.box);
    });
    var full = buttonRows.length >= R.BUTTONS;
    el('add-button').disabled = full;
    el('add-note').textContent = full ? 'Four buttons: the most the start-up block has room for.' : '';
  }

  // A new button goes on the first native line nothing else is on.
  function addButton() {
    var used = specsNow().pins;
    var row = newRow('button');
    var pin = 0;
    while (pin < R.NATIVE_LINES - 1 && used.indexOf(pin) >= 0) pin++;
    setRow(row, pin, '');
    buttonRows.push(row);
    layOutRows();
    formChanged();
    row.what.focus();
  }

  function removeButton(row) {
    var i = buttonRows.indexOf(row);
    buttonRows.splice(i, 1);
    layOutRows();
    formChanged();
    (buttonRows[i] || buttonRows[i - 1] || { what: el('add-button') }).what.focus();
  }

  // What the lines and the text beyond them give, in dravel's words; the
  // switch first, as the manual writes it.
  function formSpecs() {
    var specs = [];
    if (switchRow.what.value !== '') specs.push(switchRow.port.value + switchRow.bit.value + ':' + switchRow.what.value);
    buttonRows.forEach(function (row) {
      if (row.what.value.trim() !== '') specs.push(row.port.value + row.bit.value + ':' + row.what.value.trim());
    });
    return specs.concat(extra);
  }

  function textSpecs() {
    return el('specs').value.split(/\s+/).filter(function (s) { return s !== ''; });
  }

  // Capitals typed are taken in lower case, where the caret is.
  function lowerInPlace(input) {
    var v = input.value;
    var lower = R.asciiLower(v);
    if (lower === v) return;
    var start = input.selectionStart, end = input.selectionEnd;
    input.value = lower;
    try { input.setSelectionRange(start, end); } catch (e) { /* not a text control */ }
  }

  // Fills the lines in from the text: what they can show, in order; the
  // rest is kept as text.
  function textToRows() {
    var haveSwitch = false;
    var rows = [];
    extra = [];
    textSpecs().forEach(function (s) {
      var m = /^([a-z])([0-7]):(.+)$/.exec(s);
      var pin = m ? (m[1].charCodeAt(0) - 97) * 8 + Number(m[2]) : -1;
      if (m && (m[3] === 'on' || m[3] === 'off') && !haveSwitch) {
        haveSwitch = true;
        setRow(switchRow, pin, m[3]);
      } else if (m && m[3] !== 'on' && m[3] !== 'off' && pin < R.NATIVE_LINES && rows.length < R.BUTTONS) {
        var row = buttonRows[rows.length] || newRow('button');
        setRow(row, pin, m[3]);
        rows.push(row);
      } else {
        extra.push(s);
      }
    });
    if (!haveSwitch) switchRow.what.value = '';
    buttonRows = rows;
    layOutRows();
  }

  function formChanged() {
    el('specs').value = formSpecs().join(' ');
    refresh(true);
  }

  function textChanged() {
    lowerInPlace(el('specs'));
    textToRows();
    refresh(true);
  }

  function setSpecs(text) {
    el('specs').value = text;
    textToRows();
    refresh();
  }

  // The specifications as dravel reads them, and every line they name.
  function specsNow() {
    var specs = textSpecs();
    var read = R.readSpecs(specs);
    var pins = read.buttons.map(function (b) { return b.pin; });
    if (read.enable) pins.push(read.enable.pin);
    return { specs: specs, read: read, pins: pins };
  }

  // The page's own rule: dravel takes a line twice, the hardware cannot.
  // Each mistake names the rows it is beside and says why.
  function mistakes(now) {
    var found = [];
    var rowOf = function (spec) {
      var all = [switchRow].concat(buttonRows);
      for (var i = 0; i < all.length; i++) {
        var r = all[i];
        if (r.what.value !== '' && r.port.value + r.bit.value + ':' + r.what.value.trim() === spec) return r;
      }
      return null;
    };
    var label = function (b) {
      var row = rowOf(b.spec);
      return row ? row.nameEl.textContent : b.spec;
    };
    var read = now.read;
    read.buttons.forEach(function (b, i) {
      if (read.enable && read.enable.pin === b.pin) {
        found.push({ rows: [rowOf(read.enable.spec), rowOf(b.spec)], text: 'line ' + R.pinName(b.pin) +
          ' is given to the switch (the EN line) and to ' + label(b) + '. A line is either the Dravel\u2019s EN ' +
          'line or one button\u2019s output: give one of them another line.' });
      }
      for (var k = 0; k < i; k++) {
        if (read.buttons[k].pin === b.pin) {
          found.push({ rows: [rowOf(read.buttons[k].spec), rowOf(b.spec)], text: 'line ' + R.pinName(b.pin) +
            ' is given to ' + label(read.buttons[k]) + ' and to ' + label(b) + '. A line carries one button\u2019s ' +
            'output: give one of them another line.' });
        }
      }
    });
    buttonRows.forEach(function (row) {
      if (row.what.value.trim() === '') {
        found.push({ rows: [row], text: row.nameEl.textContent + ' has no key yet: choose the key it sends, or remove it.' });
      }
    });
    return found;
  }

  // Everything that follows from the configuration: the mistakes beside
  // their lines, the hints, the command line, the pictures; and, when the
  // user changed it (`byUser`), the configuration kept for the next visit.
  function refresh(byUser) {
    var now = specsNow();
    var found = mistakes(now);
    [switchRow].concat(buttonRows).forEach(function (row) {
      var own = found.filter(function (m) { return m.rows.indexOf(row) >= 0; });
      row.mistake.textContent = own.map(function (m) { return m.text.charAt(0).toUpperCase() + m.text.slice(1); }).join(' ');
      row.box.classList.toggle('wrong', own.length > 0);
    });
    buttonRows.forEach(function (row) {
      var name = row.what.value.trim();
      if (name !== '' && !(name in R.keyByName) && row.mistake.textContent === '') {
        row.mistake.textContent = unknownKeyWords(name);
      }
    });
    el('patch-blocked').textContent = found.length > 0
      ? 'Patch will not go yet: ' + found[0].text + (found.length > 1 ? ' (and ' + plural(found.length - 1, 'more', 'more') + ')' : '')
      : '';
    var notes = [];
    if (extra.length > 0) {
      notes.push('Not shown in the lines above: ' + extra.join(' ') + '. dravel is given the field as it stands.');
    }
    var refused = now.read.refused;
    if (refused) notes.push(refusalWords(refused));
    el('specs-note').textContent = notes.join(' ');
    updateCommand();
    var clash = {};
    found.forEach(function (m) {
      m.rows.forEach(function (r) { if (r && r.what.value !== '') clash[rowPin(r)] = true; });
    });
    DravelSetUp.draw(now.read, clash);
    if (byUser) remember(now.specs.join(' '));
  }

  function unknownKeyWords(name) {
    var near = R.suggestKeys(name, 3);
    return 'dravel knows no key "' + name + '"' + (near.length > 0 ? '; the nearest names it knows: ' + near.join(', ') : '') +
      '. The list offers every name it takes: start typing one.';
  }

  function refusalWords(refused) {
    var s = '"' + refused.spec + '"';
    switch (refused.reason) {
      case 'unknown-key': return unknownKeyWords(refused.name);
      case 'malformed':
        return s + ' is not a specification dravel reads: a port letter (a or b for a button, a to z for the switch), ' +
          'a bit from 0 to 7, a colon, and a key name or on or off, as in b1:space or a0:on.';
      case 'all-buttons-defined': return s + ' would be a fifth button; the start-up block has room for four.';
      case 'not-native': return s + ': a button can only be on port a or b, the quorin\u2019s own lines.';
      case 'second-switch': return s + ': the switch is given already; there is one EN line.';
    }
    return '';
  }

  // ---------------------------------------------------------------------
  // Remembered on this computer: the last configuration, nothing else.

  function remember(text) {
    try { window.localStorage.setItem(STORE, text); } catch (e) { /* storage off: nothing kept */ }
  }

  function remembered() {
    try { return window.localStorage.getItem(STORE); } catch (e) { return null; }
  }

  function forget() {
    try { window.localStorage.removeItem(STORE); } catch (e) { /* nothing kept */ }
    setSpecs(DEFAULT_SPECS);
    el('forget-note').textContent = 'Forgotten. The page starts from ' + DEFAULT_SPECS + ' again.';
  }

  // ---------------------------------------------------------------------
  // Names and the command line.

  function outputName(name) {
    var dot = name.lastIndexOf('.');
    var base = dot > 0 ? name.slice(0, dot) : name;
    var ext = dot > 0 ? name.slice(dot) : '.prg';
    // A disk image or tape archive comes back whole, the program patched on it.
    if (!C64_FILE.test(ext)) ext = '.prg';
    return /-dravel$/i.test(base) ? base + ext : base + '-dravel' + ext;
  }

  function shellQuote(s) {
    return /^[A-Za-z0-9_.,:=@%+\/-]+$/.test(s) ? s : "'" + s.replace(/'/g, "'\\''") + "'";
  }

  function programArgument() {
    if (program === null) return 'game.prg';
    return program.pattern ? program.name + ':' + program.pattern : program.name;
  }

  // dravel's arguments: "--" only where a name would read as an option.
  function argumentsFor(specs) {
    var positional = [programArgument()].concat(specs);
    var dash = positional.some(function (a) { return a.charAt(0) === '-'; });
    return ['-o', outputName(program ? program.name : 'game.prg')].concat(dash ? ['--'] : [], positional);
  }

  function updateCommand() {
    el('command').value = ['dravel'].concat(argumentsFor(textSpecs())).map(shellQuote).join(' ');
  }

  // ---------------------------------------------------------------------
  // The file: a program, a disk image or tape archive (the program on it
  // picked from its directory), or a ZIP archive holding one of them.

  function setInfo(text, bad) {
    el('program-info').textContent = text;
    el('program-info').className = bad ? 'bad' : '';
  }

  // Plain words for a file dravel will refuse, beside its own message:
  // what the file is, and what to do instead.
  var ELSEWHERE = ' Look for the game as a .d64 or a .prg.';
  function fileWords(name, identity) {
    var cmd = function (kind) {
      return name + ' is a ' + kind + ', a disk of CMD\u2019s FD drives: copy the program onto a D64 or D81, or take ' +
        'it out as a .prg, and choose that.';
    };
    var what = {
      empty: name + ' is empty (0 bytes): the download may not have finished. Download it again and choose it here.',
      zip: name + ' is a ZIP archive this page could not read. Unpack it and choose the .prg, .d64, .d71, .d81 or .t64 inside.',
      t64: name + ' begins as a T64 tape archive but is shorter than an archive\u2019s header: the download may not ' +
        'have finished. Download it again and choose it here.',
      g64: name + ' is a G64, a copy of a 1541 disk\u2019s raw tracks: dravel reads D64 images, the blocks alone. ' +
        'Convert it to a D64 (VICE\u2019s c1541 does, for disks without copy protection) and choose that.',
      g71: name + ' is a G71, a copy of a 1571 disk\u2019s raw tracks: dravel reads D71 images, the blocks alone. ' +
        'Convert it to a D71 (tools that read G71 files do, for disks without copy protection) and choose that.',
      nib: name + ' is an NIB file, a 1541 disk read as raw bits: dravel reads D64 images, the blocks alone. ' +
        'Convert it to a D64 (the tools that make NIB files do) and choose that.',
      x64: name + ' is an X64, a D64 with a 64-byte header of its own in front: dravel reads plain D64 images. ' +
        'Without its first 64 bytes it is the D64: make that copy (a hex editor does) and choose it.',
      p00: name + ' is a P00 file, a program with a 26-byte PC64 header in front: without the header it is the .prg ' +
        '(cbmconvert takes it out, or an emulator); choose that.',
      tap: name + ' is a TAP file, a recording of a cassette\u2019s signal: it holds no program file to patch.' + ELSEWHERE,
      crt: name + ' is a cartridge image (CRT): a cartridge\u2019s program is not loaded and RUN, so it cannot be ' +
        'patched.' + ELSEWHERE,
      d80: name + ' is a D80, a disk of Commodore\u2019s 8050 drive for the PET, not a C64 drive\u2019s.' + ELSEWHERE,
      d82: name + ' is a D82, a disk of Commodore\u2019s 8250 drive for the PET, not a C64 drive\u2019s.' + ELSEWHERE,
      d1m: cmd('D1M'), d2m: cmd('D2M'), d4m: cmd('D4M'),
      'foreign-d81': name + ' has the size of a D81 but not the 1581\u2019s BAM: a disk another computer made, or a ' +
        'damaged one. If it is a C64 game, look for another copy of it, or for the game as a .d64 or a .prg.',
    };
    if (identity.looks && what[identity.looks]) return what[identity.looks];
    if (identity.kind === 'too-big') {
      return name + ' is too big: its program is ' + identity.length + ' bytes after the load address, and dravel ' +
        'patches programs of up to ' + (R.BODY_LIMIT - 1) + ', so that the patched program fits below $D000 on the C64.';
    }
    if (program && program.bytes.length < 2) return name + ' holds a single byte: too short to be a program.';
    return name + ' loads at ' + hex4(identity.load) +
      ', not at $0801: dravel patches programs that load at the start of BASIC and are started with RUN.';
  }

  function hex4(n) { return '$' + ('000' + n.toString(16).toUpperCase()).slice(-4); }

  function showCarried(config, where) {
    var specs = R.specsOf(config);
    if (specs === null) return ' ' + where + ' carries a configuration these lines cannot show; patching it again replaces it.';
    setSpecs(specs.join(' '));
    return ' dravel patched ' + where + ' before: the lines show what it carries (' + (specs.join(' ') || 'nothing') +
      '). Patching it again replaces that configuration.';
  }

  // How many files were taken and results shown, for whoever waits on the
  // page (its tests, the benchmark).
  function count(what) {
    var d = document.documentElement.dataset;
    d[what] = String(Number(d[what] || 0) + 1);
  }

  function takeBytes(name, bytes, from) {
    clearResult();
    el('archive').hidden = archive === null;
    el('directory').hidden = true;
    var identity = R.identify(bytes);
    program = { name: name, bytes: bytes, identity: identity, dir: null, entry: null, pattern: null, from: from };
    el('program-name').textContent = 'Chosen: ' + name + (from ? ' from ' + from : '') + ', ' + plural(bytes.length, 'byte', 'bytes') + '.';
    el('drop-zone').classList.add('loaded');
    if (identity.kind === 'disk' || identity.kind === 'tape') {
      showDirectory();
    } else if (identity.kind === 'program') {
      setInfo(identity.carried ? showCarried(identity.carried, 'this program').trim() : '', false);
    } else {
      setInfo(fileWords(name, identity), true);
    }
    updateCommand();
    count('loads');
  }

  // Why the page offers no choice of a program dravel would refuse.
  function refusedWords(v) {
    switch (v.refused) {
      case 'never-closed': return 'never closed: LOAD fails on it';
      case 'no-blocks': return 'no blocks: only a name in the directory';
      case 'unreadable': return 'on a block marked unreadable';
      case 'damaged': return 'damaged';
      case 'load-address': return 'loads at ' + hex4(v.program.load) + ', not at $0801';
      case 'too-big': return 'too big to be patched';
    }
    return '';
  }

  // A disk's directory as LOAD"$",8 lists it, or a tape archive's entries
  // with the addresses each loads to; the programs dravel patches to pick
  // from, the one it takes with no name chosen.
  function showDirectory() {
    var dir = R.readDirectory(program.bytes);
    var tape = dir.kind === 'tape';
    program.dir = dir;
    var list = el('directory-list');
    list.textContent = '';
    el('directory-legend').textContent = 'Pick the program ' + (tape ? 'in ' : 'on ') + program.name;
    list.appendChild(make('p', { className: 'disk-header' }, tape ? 'T64 "' + dir.name + '"'
      : '0 "' + (dir.name + '                ').slice(0, 16) + '" ' + dir.id));
    var first = R.verdict(dir, null);
    var chosen = null, chosenVerdict = null;
    dir.entries.forEach(function (e) {
      var line = make('div', { className: 'entry' });
      var text = (tape ? '' : (String(e.blocks) + '    ').slice(0, 5)) + '"' + e.name + '"' +
        '                '.slice(e.name.length) + ' ' + (e.closed ? ' ' : '*') + e.type + (e.locked ? '<' : '') +
        (tape ? '  ' + hex4(e.start) + '-' + hex4(e.end) : '');
      var v = e === first.entry ? first : R.verdict(dir, e.typed);
      var why = !e.prg ? '' : v.entry !== e ? 'its name finds an earlier entry first' : refusedWords(v);
      if (e.prg && why === '') {
        var id = 'entry-' + e.index;
        var radio = make('input', { type: 'radio', name: 'entry', id: id, value: String(e.index) });
        radio.addEventListener('change', function () { chooseEntry(e, v, e === first.entry); });
        line.appendChild(radio);
        line.appendChild(make('label', { for: id }, text));
        if (e === first.entry) line.appendChild(make('span', { className: 'why' }, tape ? ' (the first)' : ' (LOAD"*",8)'));
        if (chosen === null || e === first.entry) {
          chosen = e;
          chosenVerdict = v;
        }
      } else {
        line.appendChild(make('span', { className: 'unpickable' }, text));
        if (why) line.appendChild(make('span', { className: 'why' }, ' (' + why + ')'));
      }
      list.appendChild(line);
    });
    list.appendChild(make('p', { className: 'disk-footer' }, tape
      ? plural(dir.entries.length, 'file', 'files') + ', room for ' + dir.room + '.'
      : dir.blocksFree + ' BLOCKS FREE.'));
    el('directory').hidden = false;
    if (chosen === null) {
      setInfo(program.name + ' holds no program dravel can patch' + (dir.damaged ? ', and its ' +
        (tape ? 'table of entries' : 'directory') + ' is damaged' : '') + '.', true);
      return;
    }
    el('entry-' + chosen.index).checked = true;
    chooseEntry(chosen, chosenVerdict, chosen === first.entry);
  }

  // `v` is what dravel makes of the entry, as the directory found it; the
  // first program is named by no pattern, as LOAD"*",8 names it.
  function chooseEntry(e, v, isFirst) {
    program.entry = e;
    program.pattern = isFirst ? null : e.typed;
    var config = v.program.carried;
    setInfo(config ? ('"' + e.name + '":' + showCarried(config, 'it')) : '', false);
    clearResult();
    updateCommand();
  }

  // The C64 files in an archive, in folders too; none of a Mac's
  // resource forks.
  function takeArchive(name, bytes) {
    var members = [], others = [];
    try {
      Unzip.unzipSync(bytes, { filter: function (f) {
        var base = f.name.split('/').pop();
        if (base === '' || /^\._/.test(base) || /^__MACOSX\//.test(f.name)) return false;
        (C64_FILE.test(base) ? members : others).push({ name: f.name, base: base, size: f.originalSize });
        return false;
      } });
    } catch (e) {
      archive = null;
      takeBytes(name, bytes, null);
      return;
    }
    archive = { name: name, bytes: bytes, members: members };
    var list = el('archive-list');
    list.textContent = '';
    el('archive-legend').textContent = 'In ' + name + ': ' + (members.length === 1 ? 'one C64 file' : plural(members.length, 'C64 file', 'C64 files'));
    members.forEach(function (m, i) {
      var line = make('div', { className: 'entry' });
      var radio = make('input', { type: 'radio', name: 'member', id: 'member-' + i, value: String(i) });
      radio.addEventListener('change', function () { takeMember(m); });
      line.appendChild(radio);
      line.appendChild(make('label', { for: 'member-' + i }, m.name + ' (' + plural(m.size, 'byte', 'bytes') + ')'));
      list.appendChild(line);
    });
    el('archive').hidden = members.length < 2;
    if (members.length === 0) {
      program = null;
      el('directory').hidden = true;
      el('program-name').textContent = 'Chosen: ' + name + '.';
      setInfo(name + ' holds no .prg, .d64, .d71, .d81 or .t64 file' + (others.length > 0 ? ' (it holds ' +
        others.slice(0, 5).map(function (o) { return o.name; }).join(', ') + (others.length > 5 ? ', …' : '') + ')' : '') +
        '. Choose the game\u2019s program, disk image or tape archive itself.', true);
      updateCommand();
      count('loads');
      return;
    }
    el('member-0').checked = true;
    takeMember(members[0]);
  }

  function takeMember(m) {
    if (m.size > MEMBER_LIMIT) {
      setInfo(m.name + ' is ' + plural(m.size, 'byte', 'bytes') + ': too big for a C64 program, disk image or tape archive.', true);
      return;
    }
    var bytes;
    try {
      bytes = Unzip.unzipSync(archive.bytes, { filter: function (f) { return f.name === m.name; } })[m.name];
    } catch (e) {
      setInfo(m.name + ' in ' + archive.name + ' could not be unpacked: ' + e.message, true);
      return;
    }
    takeBytes(m.base, bytes, archive.name);
  }

  var fileCount = 0;  // the latest choice wins over one still being read
  function takeFile(file, note) {
    var mine = ++fileCount;
    if (file.size > FILE_LIMIT) {
      noFile();
      el('program-name').textContent = 'Chosen: ' + file.name + ', ' + plural(file.size, 'byte', 'bytes') + '.';
      setInfo(file.name + ' is far too big for a C64 program, disk image, tape archive or a game\u2019s ZIP: it is not read.', true);
      return;
    }
    var reader = new FileReader();
    reader.onload = function () {
      if (mine !== fileCount) return;
      var bytes = new Uint8Array(reader.result);
      archive = null;
      if (R.looksLike(bytes) === 'zip') takeArchive(file.name, bytes); else takeBytes(file.name, bytes, null);
      if (note) el('program-info').textContent = note + ' ' + el('program-info').textContent;
    };
    reader.onerror = function () {
      setInfo(file.name + ' could not be read by the browser.', true);
    };
    reader.readAsArrayBuffer(file);
  }

  function noFile() {
    program = null;
    archive = null;
    el('program-name').textContent = '';
    el('drop-zone').classList.remove('loaded');
    el('archive').hidden = true;
    el('directory').hidden = true;
    setInfo('', false);
    clearResult();
    updateCommand();
  }

  // A drop is the same as choosing: the chooser shows what was dropped.
  // Of several files, the first C64 file (or the first) is taken, and the
  // page says so.
  function dropped(files) {
    var list = Array.prototype.slice.call(files);
    var taken = list.filter(function (f) { return C64_FILE.test(f.name) || /\.zip$/i.test(f.name); })[0] || list[0];
    try {
      var one = new DataTransfer();
      one.items.add(taken);
      el('program').files = one.files;
    } catch (e) {
      el('program').value = '';
    }
    takeFile(taken, list.length > 1 ? plural(list.length, 'file', 'files') + ' dropped; the page takes one at a time and took ' +
      taken.name + '.' : '');
  }

  function setUpDrop() {
    var zone = el('drop-zone');
    document.addEventListener('dragover', function (e) {
      e.preventDefault();
      zone.classList.add('dragging');
    });
    document.addEventListener('dragleave', function (e) {
      if (e.relatedTarget === null) zone.classList.remove('dragging');
    });
    document.addEventListener('drop', function (e) {
      e.preventDefault();
      zone.classList.remove('dragging');
      if (e.dataTransfer && e.dataTransfer.files.length > 0) dropped(e.dataTransfer.files);
    });
  }

  // ---------------------------------------------------------------------
  // Running dravel.

  function concat(chunks) {
    var n = 0;
    chunks.forEach(function (c) { n += c.length; });
    var out = new Uint8Array(n);
    var at = 0;
    chunks.forEach(function (c) { out.set(c, at); at += c.length; });
    return out;
  }

  // One run of dravel on files held in memory, in a directory of their
  // own that is its working directory, so that every path it names is the
  // one it was given.
  function runDravel(args, files) {
    var S = WasiShim;
    var out = [], err = [];
    var root = new Map();
    Object.keys(files).forEach(function (name) { root.set(name, new S.File(files[name])); });
    var fds = [
      new S.OpenFile(new S.File(new Uint8Array(0))),
      new S.ConsoleStdout(function (b) { out.push(b.slice()); }),
      new S.ConsoleStdout(function (b) { err.push(b.slice()); }),
      new S.PreopenDirectory('/', root),
    ];
    var wasi = new S.WASI(['dravel'].concat(args), ['PWD=/'], fds, { debug: false });
    return WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport }).then(function (instance) {
      var status = wasi.start(instance);
      var result = { status: status, stdout: concat(out), stderr: concat(err), files: {} };
      root.forEach(function (file, name) { result.files[name] = file.data; });
      return result;
    });
  }

  var downloadUrl = null;

  // The one place a result is shown: `r.kind` is 'ok' or 'failed' (dravel
  // ran) or 'page' (the page stopped first); dravel's own output as it
  // wrote it, the page's words beside it.
  function showResult(r) {
    var box = el('result');
    box.className = r.kind === 'ok' ? 'ok' : r.kind ? 'failed' : '';
    if (r.status === undefined) delete box.dataset.status; else box.dataset.status = String(r.status);
    el('result-summary').textContent = r.summary || '';
    el('result-page-note').textContent = r.note || '';
    el('result-stdout').textContent = r.stdout || '';
    el('result-stderr').textContent = r.stderr || '';
    el('result-output').hidden = !r.stdout && !r.stderr;
    el('result-download').hidden = !r.download;
    if (r.kind) count('results');
    if (r.download) {
      if (downloadUrl !== null) URL.revokeObjectURL(downloadUrl);
      downloadUrl = URL.createObjectURL(new Blob([r.download.bytes], { type: 'application/octet-stream' }));
      var a = el('download-link');
      a.href = downloadUrl;
      a.download = r.download.name;
      a.textContent = 'Save ' + r.download.name + ' again';
      a.click();
    }
  }

  function clearResult() { showResult({}); }

  // Plain words for a refusal, from what the page knows of the file and
  // the specifications; dravel's message stands above them.
  function failureWords(now, stdout, stderr) {
    var kind = program.identity.kind;
    if (kind !== 'disk' && kind !== 'tape' && kind !== 'program') return fileWords(program.name, program.identity);
    var refused = now.read.refused;
    if (stdout === '' && refused) return refusalWords(refused);
    return '';
  }

  var decoder = new TextDecoder('utf-8');
  function patch(e) {
    e.preventDefault();
    if (module === null) return;
    if (program === null) {
      showResult({ kind: 'page', summary: 'Choose a program first.' });
      el('program').focus();
      return;
    }
    var now = specsNow();
    if (now.specs.length === 0) {
      showResult({ kind: 'page', summary: 'Give at least one button or the switch.' });
      return;
    }
    var found = mistakes(now);
    if (found.length > 0) {
      showResult({ kind: 'page', summary: 'Not patched: ' + found[0].text });
      var row = found[0].rows.filter(Boolean)[0];
      if (row) row.port.focus();
      return;
    }
    var outName = outputName(program.name);
    var files = {};
    files[program.name] = program.bytes;
    var started = performance.now();
    var chosen = program;
    el('patch').disabled = true;
    runDravel(argumentsFor(now.specs), files).then(function (r) {
      document.documentElement.dataset.patchMs = String(performance.now() - started);
      var stdout = decoder.decode(r.stdout), stderr = decoder.decode(r.stderr);
      var what = !chosen.entry ? chosen.name
        : '"' + chosen.entry.name + '" ' + (chosen.dir.kind === 'tape' ? 'in ' : 'on ') + chosen.name;
      if (r.status === 0) {
        var bytes = r.files[outName];
        remember(now.specs.join(' '));
        showResult({ kind: 'ok', status: 0, stdout: stdout, stderr: stderr,
          summary: 'Patched ' + what + (chosen.from ? ' from ' + chosen.from : '') + ': saved as ' + outName + ', ' +
            plural(bytes.length, 'byte', 'bytes') + (!chosen.entry ? '.' : chosen.dir.kind === 'tape' ? ' (the whole archive).'
              : ' (the whole disk).'),
          download: { name: outName, bytes: bytes } });
      } else {
        showResult({ kind: 'failed', status: r.status, stdout: stdout, stderr: stderr,
          summary: 'Not patched: dravel refused ' + what + '.', note: failureWords(now, stdout, stderr) });
      }
    }).catch(function (err) {
      showResult({ kind: 'failed', summary: 'dravel stopped unexpectedly: ' + err });
    }).then(function () {
      el('patch').disabled = false;
    });
  }

  // ---------------------------------------------------------------------

  var mac = /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent);
  function copyCommand() {
    var text = el('command').value;
    var selectInstead = function () {
      el('command').select();
      el('copy-note').textContent = 'Selected: press ' + (mac ? 'Cmd+C' : 'Ctrl+C') + ' to copy.';
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(function () { el('copy-note').textContent = 'Copied.'; }, selectInstead);
    } else {
      selectInstead();
    }
  }

  function keyList() {
    var list = el('key-names');
    DRAVEL_KEYS.forEach(function (group) {
      group.keys.forEach(function (k) {
        [k[0]].concat(k[3] || []).forEach(function (name, i) {
          list.appendChild(make('option', { value: name }, (i === 0 ? k[1] : 'same as ' + k[0]) + ' (' + group.group + ')'));
        });
      });
    });
  }

  keyList();
  switchRow = newRow('switch');
  setUpDrop();
  el('program').addEventListener('change', function () {
    if (this.files.length > 0) takeFile(this.files[0]); else noFile();
  });
  el('specs').addEventListener('input', textChanged);
  el('form').addEventListener('submit', patch);
  el('add-button').addEventListener('click', addButton);
  el('copy').addEventListener('click', copyCommand);
  el('forget').addEventListener('click', forget);
  el('download-link').addEventListener('click', function (e) {
    if (downloadUrl === null) e.preventDefault();
  });
  setSpecs(remembered() || DEFAULT_SPECS);

  DRAVEL_MODULE.then(function (m) {
    module = m;
    el('patch').disabled = false;
    el('loading').textContent = '';
    document.documentElement.dataset.readyMs = String(performance.now());
    document.documentElement.dataset.ready = 'true';
  }, function (err) {
    el('loading').textContent = 'dravel could not be loaded in this browser: ' + err;
  });
})();
