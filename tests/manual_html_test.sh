#!/usr/bin/env bash
# The manual as the Windows zip carries it (dravel.html), made by the same
# script the Windows build runs: styled by its own sheet beside it, every
# row of the key and wiring tables an HTML row with its text, the Windows
# notes there, and nothing that applies only to Linux and macOS. The manual
# page itself keeps those and has no Windows section.
#   manual_html_test.sh <cmake> <project dir> <sed> <mandoc>
set -u
cmake=$1 project=$2 sed=$3 mandoc=$4
page="$project/doc/dravel.1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cmake" -DSOURCE_DIR="$project" -DSED="$sed" -DMANDOC="$mandoc" -DOUTPUT="$work/dravel.html" \
  -P "$project/cmake/windows-manual.cmake" || { echo "FAIL: the HTML manual was not made"; exit 1; }
lint="$("$mandoc" -T lint -W warning "$work/dravel.1" 2>&1)"
[[ -z $lint ]] || fail "the Windows manual source does not lint clean: $lint"
html="$(tr '\n' ' ' < "$work/dravel.html" | sed 's/  */ /g')"
text="$(sed 's/<[^>]*>//g; s/&amp;/\&/g; s/&lt;/</g; s/&gt;/>/g; s/&quot;/"/g; s/&#x2014;/—/g' "$work/dravel.html" |
  tr '\n' ' ' | sed 's/  */ /g')"

# Its style sheet, by the name the zip gives it, and none called "none".
grep -q '<link rel="stylesheet" href="dravel-manual.css"' <<< "$html" || fail "no link to dravel-manual.css"
grep -q 'href="none"' <<< "$html" && fail "a link to a style sheet named none"
css="$project/doc/dravel-manual.css"
for rule in 'body' 'table.tbl' 'h1.Sh'; do
  grep -q "^$rule " "$css" || fail "dravel-manual.css has no rule for $rule"
done

# Each table row of the source is a row of the page: its first two cells in
# two neighbouring <td>s.
rows="$(awk '/^\.TS/{t=1; next} /^\.TE/{t=0} t && /\t/ && !/^tab\(/' "$page")"
count=0
while IFS=$'\t' read -r first second _; do
  [[ $first == Offset || $first == Contact || $first == Sends ]] && continue
  [[ $first$second == *'\f'* || $second == T\{ ]] && continue
  name="${second//\\&/}"
  name="${name//\\-/-}"
  # As mandoc writes them: & escaped, a fixed space and a dash as numbers.
  name="${name//&/'&amp;'}"
  name="${name//\\~/'&#x00A0;'}"
  name="${name//\\(em/'&#x2014;'}"
  cell() { printf '%s' "$1" | sed 's/[][\.*^$+?(){}|/]/\\&/g'; }
  grep -qE "<td[^>]*>$(cell "$first")</td> ?<td[^>]*>$(cell "$name")</td>" <<< "$html" ||
    fail "row [$first | $second] is not a row of the page"
  count=$((count + 1))
done <<< "$rows"
[[ $count -ge 66 ]] || fail "only $count table rows found"

# What a Windows user is told.
for section in NAME SYNOPSIS DESCRIPTION WINDOWS OPTIONS SPECIFICATIONS "KEY NAMES" "FILE FORMAT" WIRING \
               "ON THE C64" "EXIT STATUS" EXAMPLES DIAGNOSTICS COPYRIGHT "SEE ALSO"; do
  grep -q "<h1 class=\"Sh\" id=\"${section// /_}\">" <<< "$html" || fail "no section $section"
done
for note in 'dravel.exe' 'command prompt or PowerShell' '-o NUL' 'A read-only file is refused' \
            'tried again for about a second' 'longer than 260 characters' 'any script' 'Ctrl+C' \
            'LICENSE beside dravel.exe'; do
  grep -qF -- "$note" <<< "$text" || fail "the Windows notes lack \"$note\""
done
# And what it is not: signals, modes, links and paths of Linux and macOS.
for posix in SIGHUP SIGTERM umask FIFO /usr/share 'symbolic link' 'hard link' 'permission bits' \
             'extended attributes' sticky 'append-only'; do
  grep -qiF -- "$posix" <<< "$text" && fail "the Windows manual speaks of $posix"
done

# The manual page keeps the Linux and macOS text and has no Windows section.
man="$(MANWIDTH=100 groff -man -t -Tutf8 "$page" 2>&1 | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')"
grep -qx WINDOWS <<< "$man" && fail "the manual page has a WINDOWS section"
for posix in SIGHUP umask FIFO /usr/share/doc/dravel; do
  grep -qF -- "$posix" <<< "$man" || fail "the manual page lost $posix"
done
grep -q 'win:' <<< "$man" && fail "a win: line shows in the manual page"

if ((failures)); then
  echo "$failures HTML manual check(s) failed"
  exit 1
fi
echo "HTML manual: styled, $count table rows, the Windows notes, nothing of Linux and macOS only"
