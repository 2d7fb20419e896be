// The set-up drawn for the configuration on the screen: which quorin line
// goes to the Dravel's EN line and to each button output, with the words
// for a screen reader, and what the quorin receives after RUN, as bytes
// and as DATA and CLOCK. The bytes come from DravelRules.received, which
// the tests hold against the simulated C64.
// A classic script: browsers load no modules from file://.

var DravelSetUp = (function () {
  'use strict';

  var R = DravelRules;
  var el = function (id) { return document.getElementById(id); };

  function make(tag, attrs, text) {
    var e = document.createElement(tag);
    if (attrs.className) e.className = attrs.className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  var SVG = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function keyText(b) { return b.key ? b.key.label : String(b.value); }

  // `read` is the configuration as DravelRules.readSpecs gives it,
  // `clash` the lines given twice.
  function draw(read, clash) {
    var wires = [];
    if (read.enable) {
      wires.push({ pin: read.enable.pin, to: 'EN', what: read.enable.level === 0 ? 'on: held low' : 'off' });
    }
    read.buttons.forEach(function (b, i) {
      wires.push({ pin: b.pin, to: 'Button ' + (i + 1), what: keyText(b) });
    });

    var rowH = 30, top = 44, height = top + Math.max(1, wires.length) * rowH + 96;
    var pic = svg('svg', { viewBox: '0 0 480 ' + height, width: '100%', class: 'picture', role: 'presentation' });
    pic.appendChild(svg('text', { x: 10, y: 18, class: 'head' }, 'quorin'));
    pic.appendChild(svg('text', { x: 300, y: 18, class: 'head' }, 'Dravel'));
    pic.appendChild(svg('rect', { x: 4, y: 26, width: 100, height: Math.max(1, wires.length) * rowH + 12, class: 'box' }));
    pic.appendChild(svg('rect', { x: 294, y: 26, width: 180, height: Math.max(1, wires.length) * rowH + 12, class: 'box' }));
    wires.forEach(function (w, i) {
      var y = top + i * rowH + 6;
      var cls = clash[w.pin] ? 'wire clash' : 'wire';
      pic.appendChild(svg('text', { x: 14, y: y + 5, class: 'pin' }, 'line ' + R.pinName(w.pin)));
      pic.appendChild(svg('line', { x1: 104, y1: y, x2: 294, y2: y, class: cls }));
      pic.appendChild(svg('text', { x: 199, y: y - 5, class: 'note', 'text-anchor': 'middle' }, clash[w.pin] ? 'line used twice' : ''));
      pic.appendChild(svg('text', { x: 304, y: y + 5, class: 'pin' }, w.to + (w.to === 'EN' ? ' (' + w.what + ')' : ': ' + w.what)));
    });
    if (wires.length === 0) pic.appendChild(svg('text', { x: 199, y: top + 10, 'text-anchor': 'middle', class: 'note' }, 'nothing configured'));
    var y0 = top + Math.max(1, wires.length) * rowH + 34;
    pic.appendChild(svg('text', { x: 10, y: y0, class: 'head' }, 'C64 cassette port'));
    [['A/1 GND', 'GND'], ['E/5 write', 'DATA'], ['F/6 sense', 'CLOCK']].forEach(function (p, i) {
      var y = y0 + 18 + i * 16;
      pic.appendChild(svg('text', { x: 14, y: y + 4, class: 'small' }, p[0]));
      pic.appendChild(svg('line', { x1: 104, y1: y, x2: 200, y2: y, class: 'wire thin' }));
      pic.appendChild(svg('text', { x: 206, y: y + 4, class: 'small' }, 'quorin ' + p[1]));
    });
    el('wiring-picture').textContent = '';
    el('wiring-picture').appendChild(pic);

    var words = el('wiring-words');
    words.textContent = '';
    wires.forEach(function (w) {
      words.appendChild(make('li', { className: clash[w.pin] ? 'clash' : '' }, 'Quorin line ' + R.pinName(w.pin) + ' to the Dravel\u2019s ' +
        (w.to === 'EN' ? 'EN line (' + w.what + ')' : w.to + ' output (' + w.what + ')') + (clash[w.pin] ? ': this line is used twice' : '') + '.'));
    });
    words.appendChild(make('li', {}, 'The C64\u2019s cassette port: GND to the quorin\u2019s ground, cassette write (E/5) to its DATA, cassette sense (F/6) to its CLOCK.'));

    drawReceived(read);
  }

  function hex(n) { return '$' + (n < 16 ? '0' : '') + n.toString(16).toUpperCase(); }

  function drawReceived(read) {
    var list = el('received-bytes');
    list.textContent = '';
    var box = el('received-picture');
    box.textContent = '';
    if (read.refused) {
      list.appendChild(make('li', {}, 'Nothing yet: dravel would refuse "' + read.refused.spec + '".'));
      return;
    }
    var commands = R.received(read);
    var names = read.buttons.map(function (b, i) { return 'Button ' + (i + 1) + ' (' + b.spec + ')'; });
    if (read.enable) names.push('Switch (' + read.enable.spec + ')');
    commands.forEach(function (c, i) {
      list.appendChild(make('li', {}, names[i] + ': ' + c.join(' ') + ' (' + c.map(hex).join(' ') + ')'));
    });
    if (commands.length === 0) return;
    var cell = 12, left = 52, rowH = 58;
    var width = left + 24 * cell + 8;
    var pic = svg('svg', { viewBox: '0 0 ' + width + ' ' + (commands.length * rowH + 6), width: '100%', class: 'picture timing', role: 'presentation' });
    commands.forEach(function (c, i) {
      var y = i * rowH + 4;
      var data = [], clock = [];
      c.forEach(function (byte, b) {
        for (var bit = 0; bit < 8; bit++) {
          var x = left + (b * 8 + bit) * cell;
          var level = (byte >> bit) & 1 ? y + 16 : y + 28;
          data.push(x + ',' + level, (x + cell) + ',' + level);
          clock.push(x + ',' + (y + 38), (x + 5) + ',' + (y + 38), (x + 5) + ',' + (y + 50), (x + 9) + ',' + (y + 50),
            (x + 9) + ',' + (y + 38), (x + cell) + ',' + (y + 38));
        }
        pic.appendChild(svg('text', { x: left + (b * 8 + 4) * cell, y: y + 10, 'text-anchor': 'middle', class: 'small' }, String(byte)));
        pic.appendChild(svg('line', { x1: left + b * 8 * cell, y1: y + 2, x2: left + b * 8 * cell, y2: y + 52, class: 'tick' }));
      });
      pic.appendChild(svg('text', { x: 2, y: y + 26, class: 'small' }, 'DATA'));
      pic.appendChild(svg('text', { x: 2, y: y + 48, class: 'small' }, 'CLOCK'));
      pic.appendChild(svg('polyline', { points: data.join(' '), class: 'wire thin' }));
      pic.appendChild(svg('polyline', { points: clock.join(' '), class: 'wire thin' }));
    });
    box.appendChild(pic);
  }

  return { draw: draw };
})();
