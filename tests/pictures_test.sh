#!/usr/bin/env bash
# The README's pictures as the two renderers a reader's browser or viewer
# is likely to use draw them: Chromium and librsvg (rsvg-convert).
#   pictures_test.sh <picture.svg>...
#
# A text's box is the smallest <rect> that holds the middle of the text,
# or the picture itself when no rect does.
# - Chromium: the SVG inline in a page, measured in its DOM: every text's
#   bounding box lies inside its box and overlaps no other text, and every
#   drawn element lies inside the picture.
# - librsvg: the SVG drawn on a page 40 pixels larger on every side, with
#   a style sheet that turns off the clipping at the picture's edge, hides
#   the white background and shows only some elements. Drawn with every
#   element, no pixel may fall outside the picture; drawn with only the
#   texts of one box, no pixel may fall outside that box.
# - Both the same: drawn by rsvg alone, each text's pixels lie within two
#   pixels of the box Chromium gives it, so the two lay out the same text
#   in the same font at the same place.
# The pixels are counted in Chromium, from the PNGs that rsvg-convert wrote.
#
# Each picture names its font first in its font list, and both renderers
# must have that very font (fontconfig's match for its name): with only
# "sans-serif" they would draw in whatever the machine has (rsvg DejaVu
# Sans, Chromium Liberation Sans as Arial once fonts-liberation is there),
# and the verdict would depend on the machine.
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

chromium_dump() {  # PAGE: the page's DOM once its scripts have run
  local sandbox=()
  [ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
  rm -rf "$work/profile"
  timeout 120 chromium --headless "${sandbox[@]}" --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" --virtual-time-budget=10000 --dump-dom "file://$1" 2> "$work/chromium.log"
}

# The Chromium side: writes "FAIL ..." lines, and for rsvg one line for
# the whole picture and one for each box: "AREA x y width height" and then
# "SHOW selector" for the texts it holds.
measure_js='
const svg = document.querySelector("svg");
const vb = svg.viewBox.baseVal;
const lines = [];
const fail = (what) => lines.push("FAIL " + what);
const box = (e) => { const r = e.getBoundingClientRect(); return {x: r.left, y: r.top, w: r.width, h: r.height}; };
const inside = (a, b, slack) => a.x >= b.x - slack && a.y >= b.y - slack &&
  a.x + a.w <= b.x + b.w + slack && a.y + a.h <= b.y + b.h + slack;
const name = (e) => e.tagName + (e.tagName === "text" ? " \"" + e.textContent + "\"" : "") +
  " at " + e.getAttribute("x") + "," + e.getAttribute("y");
const picture = {x: 0, y: 0, w: vb.width, h: vb.height};
if (svg.getBoundingClientRect().width !== vb.width) fail("the page does not show the picture at its own size");
const rects = [...svg.querySelectorAll("rect")].filter((r) => r.getAttribute("width") !== "100%");
const texts = [...svg.querySelectorAll("text")];
const held = new Map();
for (const t of texts) {
  const b = box(t), cx = b.x + b.w / 2, cy = b.y + b.h / 2;
  let home = null;
  for (const r of rects) {
    const rb = box(r);
    if (cx >= rb.x && cx <= rb.x + rb.w && cy >= rb.y && cy <= rb.y + rb.h && (!home || rb.w * rb.h < home.b.w * home.b.h)) {
      home = {e: r, b: rb};
    }
  }
  const area = home ? home.b : picture;
  if (!inside(b, area, 0.5)) fail(name(t) + " reaches out of " + (home ? name(home.e) : "the picture"));
  const key = home ? rects.indexOf(home.e) : -1;
  if (!held.has(key)) held.set(key, {area, texts: []});
  held.get(key).texts.push(t);
}
for (let i = 0; i < texts.length; i++) {
  for (let j = i + 1; j < texts.length; j++) {
    const a = box(texts[i]), b = box(texts[j]);
    const w = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
    const h = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
    if (w > 1 && h > 1) fail(name(texts[i]) + " overlaps " + name(texts[j]));
  }
}
for (const e of svg.querySelectorAll("rect, line, polyline, path, circle, text")) {
  if (e.getAttribute("width") === "100%") continue;
  if (!inside(box(e), picture, 0.5)) fail(name(e) + " lies outside the picture");
}
const seen = new Set();
for (const t of texts) {
  const s = "text[x=\"" + t.getAttribute("x") + "\"][y=\"" + t.getAttribute("y") + "\"]";
  if (seen.has(s)) fail("two texts at " + s + ": the rsvg check cannot tell them apart");
  seen.add(s);
}
lines.push("AREA 0 0 " + vb.width + " " + vb.height + " all");
for (const [, h] of held) {
  lines.push("AREA " + [h.area.x, h.area.y, h.area.w, h.area.h].join(" ") + " texts");
  for (const t of h.texts) lines.push("SHOW text[x=\"" + t.getAttribute("x") + "\"][y=\"" + t.getAttribute("y") + "\"]");
}
for (const t of texts) {
  const b = box(t);
  lines.push("AREA " + [b.x - 2, b.y - 2, b.w + 4, b.h + 4].join(" ") + " same");
  lines.push("SHOW text[x=\"" + t.getAttribute("x") + "\"][y=\"" + t.getAttribute("y") + "\"]");
}
document.getElementById("out").textContent = "\n" + lines.join("\n") + "\n";
'

# Pixels: the bounds of what is not transparent in each PNG, against its area.
pixels_js='
const out = [];
for (const img of document.querySelectorAll("img")) {
  const c = document.createElement("canvas");
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
    if (d[(y * c.width + x) * 4 + 3] > 24) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
  }
  const m = 40, [ax, ay, aw, ah] = img.dataset.area.split(" ").map(Number);
  // One pixel of slack for the anti-aliased edge of a glyph or a line.
  if (x1 < 0) out.push("FAIL " + img.alt + ": nothing drawn");
  else if (x0 - m < ax - 1 || y0 - m < ay - 1 || x1 + 1 - m > ax + aw + 1 || y1 + 1 - m > ay + ah + 1)
    out.push("FAIL " + img.alt + ": drawn over " + [x0 - m, y0 - m, x1 + 1 - m, y1 + 1 - m].join(",") +
             ", outside " + [ax, ay, ax + aw, ay + ah].join(","));
  else out.push("ok " + img.alt);
}
document.getElementById("out").textContent = "\n" + out.join("\n") + "\n";
'

for picture in "$@"; do
  name="$(basename "$picture")"
  font="$(sed -n "1s/.*font-family=\"'\([^']*\)'.*/\1/p" "$picture")"
  if [ -z "$font" ]; then fail "$name: names no font of its own first in its font-family"; continue; fi
  if [ "$(fc-match -f '%{family}' "$font")" != "$font" ]; then
    fail "$name: the font $font is not installed (fc-match gives $(fc-match "$font"))"
    continue
  fi
  page="$work/measure.html"
  { echo '<!DOCTYPE html><html><body style="margin:0">'
    sed '1{/^<?xml/d}' "$picture"
    echo '<pre id="out">not measured</pre><script>'"$measure_js"'</script></body></html>'; } > "$page"
  chromium_dump "$page" > "$work/measure.dom" || { fail "$name: Chromium did not run ($(tail -n 3 "$work/chromium.log"))"; continue; }
  report="$(sed -n '/<pre id="out">/,/<\/pre>/p' "$work/measure.dom" | sed 's/&quot;/"/g; s/&gt;/>/g; s/&lt;/</g; s/&amp;/\&/g')"
  grep -q '^AREA ' <<< "$report" || { fail "$name: Chromium gave no measurements"; continue; }
  while read -r _ what; do fail "$name (Chromium): $what"; done < <(grep '^FAIL ' <<< "$report")

  # One rsvg rendering for each AREA line.
  page="$work/pixels.html"
  echo '<!DOCTYPE html><html><body>' > "$page"
  n=0
  area="" kind="" shown=()
  flush() {
    [ -n "$area" ] || return 0
    n=$((n + 1))
    local css="$work/$n.css"
    # The first area is the whole picture: the page is that and a margin.
    [ "$kind" = all ] && read -r _ _ page_width page_height <<< "$area"
    { echo 'svg { overflow: visible } rect[width="100%"] { visibility: hidden }'
      if [ "$kind" != all ]; then
        echo 'rect, line, polyline, polygon, path, circle, ellipse, use, text { visibility: hidden }'
        local s
        for s in "${shown[@]}"; do echo "$s { visibility: visible }"; done
      fi; } > "$css"
    rsvg-convert -s "$css" --left 40 --top 40 --page-width "$((page_width + 80))" --page-height "$((page_height + 80))" \
      -o "$work/$n.png" "$picture"
    local label="rsvg, everything"
    [ "$kind" = texts ] && label="rsvg, the ${#shown[@]} texts in the area $area"
    [ "$kind" = same ] && label="rsvg, the text at $(sed 's/text\[x="\([^"]*\)"\]\[y="\([^"]*\)"\]/\1,\2/' <<< "${shown[0]}") not where Chromium has it"
    printf '<img alt="%s" data-area="%s" src="data:image/png;base64,%s">\n' \
      "$label" "$area" "$(base64 -w 0 "$work/$n.png")" >> "$page"
  }
  while read -r tag rest; do
    case $tag in
      AREA) flush; read -r x y w h kind <<< "$rest"; area="$x $y $w $h"; shown=() ;;
      SHOW) shown+=("$rest") ;;
    esac
  done < <(grep -E '^(AREA|SHOW) ' <<< "$report")
  flush
  echo '<pre id="out">not counted</pre><script>window.onload = () => {'"$pixels_js"'};</script></body></html>' >> "$page"
  chromium_dump "$page" > "$work/pixels.dom" || { fail "$name: Chromium did not run"; continue; }
  counted="$(sed -n '/<pre id="out">/,/<\/pre>/p' "$work/pixels.dom" | sed 's/&quot;/"/g; s/&gt;/>/g; s/&lt;/</g; s/&amp;/\&/g')"
  [ "$(grep -c '^ok ' <<< "$counted" || true)" -eq "$n" ] || {
    while read -r _ what; do fail "$name ($what)"; done < <(grep '^FAIL ' <<< "$counted")
    grep -q '^\(ok\|FAIL\) ' <<< "$counted" || fail "$name: the rsvg renderings were not counted"
  }
  echo "$name: $(grep -c ' same$' <<< "$report") texts in $(grep -c ' texts$' <<< "$report") areas, measured in Chromium and drawn by rsvg"
done

if ((failures)); then
  echo "$failures picture check(s) failed"
  exit 1
fi
echo "pictures: every text inside its box and everything inside the picture, in Chromium and librsvg alike"
