// The page's own part: it gathers the program and the specifications,
// runs dravel.wasm on them with the file in memory, and shows what dravel
// wrote. Everything dravel decides (what a program or a specification may
// be, every message) is dravel's; the page only fills in the form and says
// what the one silent refusal, a malformed specification, means.
// A classic script: browsers load no modules from file://.
'use strict';

(function () {
  var startup = DRAVEL_STARTUP;
  var BUTTONS = 4;
  // Within a slot: the operands of `ldx #line` and `lda #key` in a button
  // slot, of the second and third `lda #` in the enable-line slot.
  var BUTTON_PIN = startup.BUTTON_PIN, BUTTON_VALUE = startup.BUTTON_VALUE;
  var BUTTON_SLOT_SIZE = startup.BUTTON_SLOT_SIZE;
  var ENABLE_PIN = startup.ENABLE_PIN, ENABLE_VALUE = startup.ENABLE_VALUE;
  var ENABLE_SLOT_SIZE = startup.ENABLE_SLOT_SIZE;
  var NOP = 0xea;
  var BLOCK = startup.block.length;
  var LOAD_ADDRESS = 0x0801;
  var PORTS = 'abcdefghijklmnopqrstuvwxyz';

  var el = function (id) { return document.getElementById(id); };
  var module = null;   // dravel.wasm, compiled once
  var program = null;  // { name, bytes }

  var keyByName = {};
  var keyByValue = {};
  DRAVEL_KEYS.forEach(function (group) {
    group.keys.forEach(function (k) {
      keyByName[k[0]] = k;
      if (!(k[2] in keyByValue)) keyByValue[k[2]] = k;
    });
  });

  // ---------------------------------------------------------------------
  // The form: four button lines and the switch line.

  function option(value, text) {
    var o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  }

  function field(cls, id, text, select) {
    var div = document.createElement('div');
    div.className = 'field ' + cls;
    var label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = text;
    select.id = id;
    div.appendChild(label);
    div.appendChild(select);
    return div;
  }

  function portSelect(ports) {
    var s = document.createElement('select');
    for (var i = 0; i < ports.length; i++) s.appendChild(option(ports[i], ports[i]));
    return s;
  }

  function bitSelect() {
    var s = document.createElement('select');
    for (var b = 0; b < 8; b++) s.appendChild(option(String(b), String(b)));
    return s;
  }

  function keySelect() {
    var s = document.createElement('select');
    s.appendChild(option('', 'not used'));
    DRAVEL_KEYS.forEach(function (group) {
      var g = document.createElement('optgroup');
      g.label = group.group;
      group.keys.forEach(function (k) {
        g.appendChild(option(k[0], k[1] === k[0].toUpperCase() ? k[1] : k[1] + ' (' + k[0] + ')'));
      });
      s.appendChild(g);
    });
    return s;
  }

  function stateSelect() {
    var s = document.createElement('select');
    s.appendChild(option('', 'not used'));
    s.appendChild(option('on', 'on (EN pulled low)'));
    s.appendChild(option('off', 'off'));
    return s;
  }

  var lines = [];  // { port, bit, what, kind }
  function buildLines() {
    var box = el('lines');
    for (var i = 0; i <= BUTTONS; i++) {
      var isSwitch = i === BUTTONS;
      var fs = document.createElement('fieldset');
      fs.className = 'line';
      var legend = document.createElement('legend');
      legend.textContent = isSwitch ? 'Switch (the Dravel\u2019s EN line)' : 'Button ' + (i + 1);
      fs.appendChild(legend);
      var id = isSwitch ? 'switch' : 'button' + (i + 1);
      var line = {
        kind: isSwitch ? 'switch' : 'button',
        port: portSelect(isSwitch ? PORTS : 'ab'),
        bit: bitSelect(),
        what: isSwitch ? stateSelect() : keySelect(),
      };
      fs.appendChild(field('port', id + '-port', 'Port', line.port));
      fs.appendChild(field('bit', id + '-bit', 'Bit', line.bit));
      fs.appendChild(field(isSwitch ? 'state' : 'key', id + '-' + (isSwitch ? 'state' : 'key'),
                           isSwitch ? 'State' : 'Key', line.what));
      [line.port, line.bit, line.what].forEach(function (s) { s.addEventListener('change', formChanged); });
      box.appendChild(fs);
      lines.push(line);
    }
  }

  // The specifications the form shows, the switch first as in the manual.
  function formSpecs() {
    var specs = [];
    var order = [lines[BUTTONS]].concat(lines.slice(0, BUTTONS));
    order.forEach(function (l) {
      if (l.what.value !== '') specs.push(l.port.value + l.bit.value + ':' + l.what.value);
    });
    return specs;
  }

  function textSpecs() {
    return el('specs').value.split(/\s+/).filter(function (s) { return s !== ''; });
  }

  function formChanged() {
    el('specs').value = formSpecs().join(' ');
    el('specs-note').textContent = '';
    updateCommand();
  }

  function setLine(l, pin, what) {
    l.port.value = PORTS[pin >> 3];
    l.bit.value = String(pin & 7);
    l.what.value = what;
  }

  function clearLines() {
    lines.forEach(function (l) { setLine(l, 0, ''); });
  }

  // What of the text the form can show is shown; the rest stays text only,
  // and dravel judges it when Patch is pressed.
  function textChanged() {
    clearLines();
    var button = 0, switched = false, shown = 0;
    var specs = textSpecs();
    specs.forEach(function (s) {
      var m = /^([a-z])([0-7]):(.+)$/.exec(s);
      if (m === null) return;
      var pin = (m[1].charCodeAt(0) - 97) * 8 + Number(m[2]);
      var name = m[3].toLowerCase();
      if ((name === 'on' || name === 'off') && !switched) {
        setLine(lines[BUTTONS], pin, name);
        switched = true;
        shown++;
      } else if (name in keyByName && pin < 16 && button < BUTTONS) {
        setLine(lines[button++], pin, name);
        shown++;
      }
    });
    el('specs-note').textContent = shown < specs.length
      ? 'Not every specification in the field can be shown in the lines above; Patch uses the field as it stands.'
      : '';
    updateCommand();
  }

  // ---------------------------------------------------------------------
  // Names and the command line.

  function outputName(name) {
    var dot = name.lastIndexOf('.');
    var base = dot > 0 ? name.slice(0, dot) : name;
    var ext = dot > 0 ? name.slice(dot) : '.prg';
    // A disk image comes back as the whole image, the program patched on it.
    if (!/\.(prg|d64|d81)$/i.test(ext)) ext = '.prg';
    return /-dravel$/i.test(base) ? base + ext : base + '-dravel' + ext;
  }

  function shellQuote(s) {
    return /^[A-Za-z0-9_.,:=@%+\/-]+$/.test(s) ? s : "'" + s.replace(/'/g, "'\\''") + "'";
  }

  // dravel's arguments: "--" only where a name would read as an option.
  function argumentsFor(name, specs) {
    var positional = [name].concat(specs);
    var dash = positional.some(function (a) { return a.charAt(0) === '-'; });
    return ['-o', outputName(name)].concat(dash ? ['--'] : [], positional);
  }

  function updateCommand() {
    var name = program !== null ? program.name : 'game.prg';
    el('command').value = ['dravel'].concat(argumentsFor(name, textSpecs())).map(shellQuote).join(' ');
  }

  // ---------------------------------------------------------------------
  // A program dravel patched before: the configuration it carries. The
  // same test as dravel's own: the block unchanged but for the patch
  // points, each slot as dravel leaves it, and a restore address that
  // names the trailer.

  function slotState(bytes, offset, size, pin, value) {
    var nops = true, same = true;
    for (var k = 0; k < size; k++) {
      nops = nops && bytes[offset + k] === NOP;
      if (k !== pin && k !== value) same = same && bytes[offset + k] === startup.block[offset + k];
    }
    return nops ? 'unused' : same ? 'used' : 'foreign';
  }

  function carriedConfiguration(bytes) {
    var length = bytes.length - 2;
    if (bytes[0] !== (LOAD_ADDRESS & 0xff) || bytes[1] !== LOAD_ADDRESS >> 8 || length < 2 * BLOCK) return null;
    var buttonSlots = [startup.OFFSET_SLOT1, startup.OFFSET_SLOT2, startup.OFFSET_SLOT3, startup.OFFSET_SLOT4];
    var inPatchPoint = function (o) {
      if (o === startup.OFFSET_RESTORE_SRC || o === startup.OFFSET_RESTORE_SRC + 1) return true;
      if (o >= startup.OFFSET_ENABLE && o < startup.OFFSET_ENABLE + ENABLE_SLOT_SIZE) return true;
      return buttonSlots.some(function (s) { return o >= s && o < s + BUTTON_SLOT_SIZE; });
    };
    for (var o = 2; o < BLOCK; o++) {
      if (!inPatchPoint(o) && bytes[o] !== startup.block[o]) return null;
    }
    var config = { buttons: [], enable: null };
    for (var i = 0; i < buttonSlots.length; i++) {
      var state = slotState(bytes, buttonSlots[i], BUTTON_SLOT_SIZE, BUTTON_PIN, BUTTON_VALUE);
      if (state === 'foreign') return null;
      if (state === 'used') {
        config.buttons.push({ pin: bytes[buttonSlots[i] + BUTTON_PIN], value: bytes[buttonSlots[i] + BUTTON_VALUE] });
      }
    }
    var e = slotState(bytes, startup.OFFSET_ENABLE, ENABLE_SLOT_SIZE, ENABLE_PIN, ENABLE_VALUE);
    if (e === 'foreign') return null;
    if (e === 'used') {
      config.enable = { pin: bytes[startup.OFFSET_ENABLE + ENABLE_PIN], level: bytes[startup.OFFSET_ENABLE + ENABLE_VALUE] };
    }
    var source = bytes[startup.OFFSET_RESTORE_SRC] | bytes[startup.OFFSET_RESTORE_SRC + 1] << 8;
    if (source !== ((LOAD_ADDRESS + length - BLOCK) & 0xffff)) return null;
    return config;
  }

  function specOf(pin, word) {
    return PORTS[pin >> 3] + (pin & 7) + ':' + word;
  }

  function showCarried(config) {
    var specs = [];
    if (config.enable !== null && config.enable.pin < 8 * PORTS.length) {
      specs.push(specOf(config.enable.pin, config.enable.level === 0 ? 'on' : 'off'));
    }
    config.buttons.forEach(function (b) {
      var key = keyByValue[b.value];
      if (key !== undefined && b.pin < 16) specs.push(specOf(b.pin, key[0]));
    });
    el('specs').value = specs.join(' ');
    textChanged();
    return specs;
  }

  // ---------------------------------------------------------------------
  // Choosing or dropping the program.

  function takeFile(file) {
    var reader = new FileReader();
    reader.onload = function () {
      program = { name: file.name, bytes: new Uint8Array(reader.result) };
      var info = file.name + ', ' + program.bytes.length + ' bytes.';
      var config = carriedConfiguration(program.bytes);
      if (config !== null) {
        var specs = showCarried(config);
        info += ' dravel patched it before; the lines below show what it carries' +
          (specs.length > 0 ? ' (' + specs.join(' ') + ')' : '') +
          '. Patching it again replaces that configuration.';
      }
      el('program-info').textContent = info;
      clearResult();
      updateCommand();
    };
    reader.onerror = function () {
      el('program-info').textContent = file.name + ' could not be read by the browser.';
    };
    reader.readAsArrayBuffer(file);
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
      if (e.dataTransfer && e.dataTransfer.files.length > 0) takeFile(e.dataTransfer.files[0]);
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
    var wasi = new S.WASI(['dravel'].concat(args), ['PWD=/'], fds);
    return WebAssembly.instantiate(module, { wasi_snapshot_preview1: wasi.wasiImport }).then(function (instance) {
      var status = wasi.start(instance);
      var result = { status: status, stdout: concat(out), stderr: concat(err), files: {} };
      root.forEach(function (file, name) { result.files[name] = file.data; });
      return result;
    });
  }

  // The one refusal dravel gives no message for: the first specification
  // whose form is wrong. Its form, as dravel reads it: more than three
  // characters, a port letter, a bit, a colon.
  function malformed(specs) {
    for (var i = 0; i < specs.length; i++) {
      if (!/^[a-z][0-7]:./.test(specs[i]) || specs[i].length <= 3) return specs[i];
    }
    return null;
  }

  function clearResult() {
    el('result').className = '';
    delete el('result').dataset.status;
    el('result-summary').textContent = '';
    el('result-page-note').textContent = '';
    el('result-stdout').textContent = '';
    el('result-stderr').textContent = '';
    el('result-output').hidden = true;
    el('result-download').hidden = true;
  }

  var downloadUrl = null;
  function offerDownload(name, bytes) {
    if (downloadUrl !== null) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    var a = el('download-link');
    a.href = downloadUrl;
    a.download = name;
    a.textContent = 'Save ' + name + ' again';
    el('result-download').hidden = false;
    a.click();
  }

  var decoder = new TextDecoder('utf-8');
  function patch(e) {
    e.preventDefault();
    clearResult();
    if (program === null) {
      el('result').className = 'failed';
      el('result-summary').textContent = 'Choose a program first.';
      el('program').focus();
      return;
    }
    var specs = textSpecs();
    if (specs.length === 0) {
      el('result').className = 'failed';
      el('result-summary').textContent = 'Give at least one button or the switch.';
      return;
    }
    var outName = outputName(program.name);
    var files = {};
    files[program.name] = program.bytes;
    var started = performance.now();
    el('patch').disabled = true;
    runDravel(argumentsFor(program.name, specs), files).then(function (r) {
      document.documentElement.dataset.patchMs = String(performance.now() - started);
      var stdout = decoder.decode(r.stdout), stderr = decoder.decode(r.stderr);
      el('result-stdout').textContent = stdout;
      el('result-stderr').textContent = stderr;
      el('result-output').hidden = stdout === '' && stderr === '';
      el('result').dataset.status = String(r.status);
      if (r.status === 0) {
        var bytes = r.files[outName];
        el('result').className = 'ok';
        el('result-summary').textContent = 'Patched: ' + outName + ', ' + bytes.length + ' bytes.';
        offerDownload(outName, bytes);
      } else {
        el('result').className = 'failed';
        el('result-summary').textContent = 'dravel did not patch ' + program.name + ' (exit status ' + r.status + ').';
        var bad = stdout === '' && stderr === '' ? malformed(specs) : null;
        if (bad !== null) {
          el('result-page-note').textContent = 'dravel refused the specification "' + bad + '" without a message: ' +
            'a specification is a port letter (a or b for a button, a to z for the switch), a bit from 0 to 7, ' +
            'a colon, and a key name or on or off, as in b1:space or a0:on.';
        }
      }
    }).catch(function (err) {
      el('result').className = 'failed';
      el('result-summary').textContent = 'dravel stopped unexpectedly: ' + err;
    }).then(function () {
      el('patch').disabled = false;
    });
  }

  // ---------------------------------------------------------------------

  function copyCommand() {
    var text = el('command').value;
    var done = function () { el('copy-note').textContent = 'Copied.'; };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, function () {
        el('command').select();
        el('copy-note').textContent = 'Selected: press Ctrl+C to copy.';
      });
    } else {
      el('command').select();
      el('copy-note').textContent = document.execCommand('copy') ? 'Copied.' : 'Selected: press Ctrl+C to copy.';
    }
  }

  function base64Bytes(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  buildLines();
  setUpDrop();
  el('program').addEventListener('change', function () {
    if (this.files.length > 0) {
      takeFile(this.files[0]);
    } else {
      program = null;
      el('program-info').textContent = '';
      updateCommand();
    }
  });
  el('specs').addEventListener('input', textChanged);
  el('form').addEventListener('submit', patch);
  el('copy').addEventListener('click', copyCommand);
  el('download-link').addEventListener('click', function (e) {
    if (downloadUrl === null) e.preventDefault();
  });
  el('specs').value = 'a0:on b1:space';
  textChanged();

  WebAssembly.compile(base64Bytes(DRAVEL_WASM)).then(function (m) {
    module = m;
    el('patch').disabled = false;
    el('loading').textContent = '';
    document.documentElement.dataset.readyMs = String(performance.now());
    document.documentElement.dataset.ready = 'true';
  }, function (err) {
    el('loading').textContent = 'dravel could not be loaded in this browser: ' + err;
  });
})();
