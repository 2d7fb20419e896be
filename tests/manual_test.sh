#!/usr/bin/env bash
# The manual as man shows it (groff, UTF-8): every row of the key table
# and of the wiring table renders with its text, none as a rule, and the
# sections a user looks for are there.
#   manual_test.sh <dravel.1>
set -u
page="$1"
rendered="$(MANWIDTH=100 groff -man -t -Tutf8 -rLL=100n "$page" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Rows of the tables as the source writes them: tab-separated, between .TS and .TE.
rows="$(awk '/^\.TS/{t=1; next} /^\.TE/{t=0} t && /\t/ && !/^tab\(/' "$page")"
count=0
while IFS=$'\t' read -r first second third; do
  [[ $first == Offset || $first == Contact || $first == Sends ]] && continue
  [[ $first$second == *'\f'* || $second == T\{ ]] && continue  # formatted cells: the layout table
  name="${second//\\&/}"
  name="${name//\\-/-}"
  name="${name//\\~/ }"
  name="${name//\\(em/—}"
  # The row: its first cell, then its second, with only blanks between.
  if ! grep -qF -- "$first" <<< "$rendered" ||
     ! grep -qE -- "(^|[[:space:]])$(printf '%s' "$first" | sed 's/[][\.*^$+?(){}|/]/\\&/g')[[:space:]]+$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|/]/\\&/g')([[:space:]]|$)" <<< "$rendered"; then
    fail "row [$first | $second | $third] does not render as written"
  fi
  count=$((count + 1))
done <<< "$rows"
[[ $count -ge 66 ]] || fail "only $count table rows found"

# A cell holding only = or _ becomes a rule: no line may be a rule but the
# ones under a table's heading.
rules="$(grep -cE '^[[:space:]]*[─═]+[[:space:]]*$' <<< "$rendered")"
headings="$(grep -cE '^_$' "$page")"
[[ $rules -le $headings ]] || fail "$rules rules rendered, $headings written"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS SPECIFICATIONS "KEY NAMES" "FILE FORMAT" WIRING \
               "ON THE C64" "EXIT STATUS" EXAMPLES DIAGNOSTICS AUTHORS "REPORTING BUGS" COPYRIGHT "SEE ALSO"; do
  grep -qx "$section" <<< "$rendered" || fail "no section $section"
done
grep -q 'file ended early' <<< "$rendered" || fail "DIAGNOSTICS lacks the file ended early message"

if ((failures)); then
  echo "$failures manual check(s) failed"
  exit 1
fi
echo "manual: $count table rows and every section render"
