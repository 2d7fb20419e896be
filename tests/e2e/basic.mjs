// Just enough of a BASIC V2 tokeniser for the test programs: keywords
// become their tokens outside strings and after REM; lines are linked as
// the C64 links them when they start at $0801.

const TOKENS = [
  ['PRINT', 0x99], ['POKE', 0x97], ['DIM', 0x86], ['FRE', 0xB8], ['SYS', 0x9E], ['REM', 0x8F], ['END', 0x80],
  ['FOR', 0x81], ['NEXT', 0x82], ['GOTO', 0x89], ['TO', 0xA4], ['PEEK', 0xC2],
  // operators are tokens too
  ['+', 0xAA], ['-', 0xAB], ['*', 0xAC], ['/', 0xAD], ['>', 0xB1], ['=', 0xB2], ['<', 0xB3],
];

function tokenise(text) {
  const out = [];
  let quoted = false;
  let rem = false;
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (quoted || rem) {
      if (c === '"') quoted = !quoted;
      out.push(c.charCodeAt(0));
      i++;
      continue;
    }
    if (c === '"') {
      quoted = true;
      out.push(0x22);
      i++;
      continue;
    }
    const token = TOKENS.find(([word]) => text.startsWith(word, i));
    if (token) {
      out.push(token[1]);
      if (token[0] === 'REM') rem = true;
      i += token[0].length;
      continue;
    }
    out.push(c.charCodeAt(0));
    i++;
  }
  return out;
}

// lines: [[10, 'PRINT "HI"'], ...]. Returns the body (no load address).
export function basicProgram(lines) {
  const body = [];
  for (const [number, text] of lines) {
    const content = [number & 0xFF, number >> 8, ...tokenise(text), 0];
    const next = 0x0801 + body.length + 2 + content.length;
    body.push(next & 0xFF, next >> 8, ...content);
  }
  body.push(0, 0);
  return body;
}
