// The C64 keys a button can send, grouped as on the keyboard: the name
// the page writes into a specification, what the key is labelled, the
// value the quorin receives for it, and the other names dravel takes for
// the same key. The first name is a word where dravel has one, so that
// the command line needs no quoting. tests/web/keys_test.mjs holds this
// list against the built dravel and its name table: every name it takes
// is here once, with the value it sends.
var DRAVEL_KEYS = [
  { group: 'Letters', keys: [
    ['a', 'A', 17], ['b', 'B', 35], ['c', 'C', 34], ['d', 'D', 18], ['e', 'E', 49],
    ['f', 'F', 42], ['g', 'G', 19], ['h', 'H', 43], ['i', 'I', 12], ['j', 'J', 20],
    ['k', 'K', 44], ['l', 'L', 21], ['m', 'M', 36], ['n', 'N', 60], ['o', 'O', 52],
    ['p', 'P', 13], ['q', 'Q', 55], ['r', 'R', 10], ['s', 'S', 41], ['t', 'T', 50],
    ['u', 'U', 51], ['v', 'V', 59], ['w', 'W', 9], ['x', 'X', 58], ['y', 'Y', 11],
    ['z', 'Z', 33]] },
  { group: 'Digits', keys: [
    ['one', '1', 7], ['two', '2', 31], ['three', '3', 1], ['four', '4', 25], ['five', '5', 2],
    ['six', '6', 26], ['seven', '7', 3], ['eight', '8', 27], ['nine', '9', 4], ['zero', '0', 28]] },
  { group: 'Function keys', keys: [
    ['f1', 'F1', 32], ['f3', 'F3', 40], ['f5', 'F5', 48], ['f7', 'F7', 24]] },
  { group: 'Cursor and editing', keys: [
    ['cursorleft', 'CRSR ⇔ (right; left with SHIFT)', 16, ['cursorright', 'leftcursor', 'rightcursor']],
    ['cursordown', 'CRSR ⇕ (down; up with SHIFT)', 56, ['downcursor']],
    ['home', 'CLR/HOME', 30, ['clr', 'clrhome']], ['instdel', 'INST/DEL', 0, ['inst', 'del']],
    ['return', 'RETURN', 8, ['enter']], ['space', 'SPACE', 39]] },
  { group: 'Modifiers', keys: [
    ['shiftleft', 'left SHIFT', 57, ['shift', 'leftshift']], ['shiftright', 'right SHIFT', 38, ['rightshift']],
    ['control', 'CTRL', 23, ['ctrl']], ['commodore', 'Commodore (C=)', 47, ['cbm', 'c=']],
    ['runstop', 'RUN/STOP', 63, ['run', 'stop']],
    ['locked', 'LOCKED (value 251)', 251], ['unlocked', 'UNLOCKED (value 250)', 250]] },
  { group: 'Symbols', keys: [
    ['plus', '+', 5, ['+']], ['minus', '-', 29, ['-']], ['pound', '£', 6], ['asterisk', '*', 14, ['*']],
    ['at', '@', 53, ['@']], ['arrowup', '↑', 54, ['uparrow']], ['backarrow', '←', 15, ['leftarrow', 'arrowleft']],
    ['colon', ':', 45], ['semicolon', ';', 22, [';']], ['equal', '=', 46, ['=']], ['comma', ',', 61, [',']],
    ['dot', '.', 37, ['.']], ['slash', '/', 62, ['/']]] },
];
