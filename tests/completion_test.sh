#!/usr/bin/env bash
# The bash completion script in a real interactive bash: each line below is
# typed into bash on a pseudo-terminal (script(1)), followed by Tab and
# Return. So bash itself splits the line into COMP_WORDS at the characters
# of COMP_WORDBREAKS (":" and "=" among them), calls the completion, and
# readline puts the replies into the line as a user would see them.
# "dravel" there is a shell function that writes the arguments it was
# run with, and the completion is wrapped to write the replies it gave.
#   completion_test.sh <completion script>
set -u
script_file="$(realpath "$1")"
work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir files out
touch files/game.prg files/music.prg files/notes.txt 'files/my game.prg' 'files/g*.prg'
mkdir files/levels
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Typed line | the arguments dravel gets after Tab (shell words) | the
# replies with bash's own word breaks (shell words, in the order given).
cases="$(cat <<'EOF'
dravel --v|--version|--version
dravel --o|--outfile|--outfile
dravel -|-|-h --help -v --version -o --outfile
dravel ga|game.prg|game.prg
dravel -o m|-o m|music.prg "my game.prg"
dravel --outfile n|--outfile notes.txt|notes.txt
dravel --outfile=n|--outfile=notes.txt|notes.txt
dravel --out=mu|--out=music.prg|music.prg
dravel -o out.prg g|-o out.prg g|"g*.prg" game.prg
dravel --outfile=out.prg g|--outfile=out.prg g|"g*.prg" game.prg
dravel le|levels/|levels
dravel game.prg b1:sp|game.prg b1:space|space
dravel game.prg a0:o|game.prg a0:o|o one on off
dravel game.prg a0:on b1:shiftl|game.prg a0:on b1:shiftleft|shiftleft
dravel game.prg b1:ret|game.prg b1:return|return
dravel game.prg z7:of|game.prg z7:off|off
dravel game.prg b1:SP|game.prg b1:SPACE|SPACE
dravel game.prg b1:RET|game.prg b1:RETURN|RETURN
dravel game.prg b1:Ret|game.prg b1:Return|Return
dravel game.prg a0:O|game.prg a0:O|O ONE ON OFF
dravel game.prg c0:OF|game.prg c0:OFF|OFF
dravel game.prg c0:|game.prg c0:o|on off
dravel game.prg z7:o|game.prg z7:o|on off
dravel game.prg z7:sp|game.prg z7:sp|
dravel game.prg b1:c=|game.prg b1:c=|""
dravel game.prg b1:C=|game.prg b1:C=|""
dravel game.prg b1:c|game.prg b1:c|c c= cbm clr clrhome colon comma commodore control ctrl cursordown cursorleft cursorright
dravel game.prg b1:=|game.prg b1:=|""
dravel game.prg b1:eq|game.prg b1:equal|equal
dravel game.prg b1:.|game.prg b1:.|.
dravel game.prg b1:/|game.prg b1:/|/
dravel my|"my game.prg"|"my game.prg"
dravel g|g|"g*.prg" game.prg
dravel game.prg g|game.prg g|
dravel -- -x g|-- -x g|
dravel game.prg a0:|game.prg a0:|"${_dravel_names[@]}"
EOF
)"

# One bash session: each case is typed, completed with Tab and run with
# Return. BREAKS is what COMP_WORDBREAKS is set to first ("" leaves bash's).
run_session() {  # OUT BREAKS
  local out=$1 breaks=$2
  rm -rf "$out" && mkdir -p "$out"
  cat > rc <<EOF
cd "$work/files"
source "$script_file"
_dravel_probe() {
  _dravel "\$@"
  ((++replies))
  printf '%s\n' "\${COMPREPLY[@]}" > "$out/replies.\$replies"
  compopt > "$out/options.\$replies" 2> /dev/null
}
complete -F _dravel_probe dravel
dravel() { ((++runs)); printf '%s\n' "\$@" > "$out/args.\$runs"; }
replies=0 runs=0 PS1='\$ ' HISTFILE=/dev/null
EOF
  [[ -n $breaks ]] && printf 'COMP_WORDBREAKS=%q\n' "$breaks" >> rc
  local line input=""
  while IFS='|' read -r line _; do
    input+="$line"$'\t\n'
  done <<< "$cases"
  input+=$'exit\n'
  printf '%s' "$input" |
    INPUTRC=/dev/null TERM=dumb timeout 60 script -qfec "bash --rcfile rc --noprofile -i" /dev/null > "$out.log" 2>&1
}

# check OUT WITH_REPLIES: every case's arguments, and its replies if asked.
check() {
  local out=$1 with_replies=$2 line args replies n=0 got want
  while IFS='|' read -r line args replies; do
    n=$((n + 1))
    if [[ ! -f $out/args.$n || ! -f $out/replies.$n ]]; then
      fail "[$line] was not completed and run (see $out.log)"
      continue
    fi
    eval "want=($args)"
    got="$(cat "$out/args.$n")"
    [[ $got == "$(printf '%s\n' "${want[@]}")" ]] ||
      fail "[$line] became [$(tr '\n' ' ' <<< "$got")], expected [${want[*]}]"
    ((with_replies)) || continue
    eval "want=($replies)"
    got="$(cat "$out/replies.$n")"
    local expected=""
    ((${#want[@]})) && expected="$(printf '%s\n' "${want[@]}")"
    [[ $got == "$expected" ]] ||
      fail "[$line] replied [$(tr '\n' '|' <<< "$got")], expected [$(tr '\n' '|' <<< "$expected")]"
  done <<< "$cases"
}

source "$script_file"  # for the list of names
run_session "$work/out/default" ""
check "$work/out/default" 1

# File names are completed as file names (quoted, a slash after a folder);
# key names that look like paths are not.
filenames() { grep -q -- '-o filenames' "$work/out/default/options.$1"; }
n=0
while IFS='|' read -r line _; do
  n=$((n + 1))
  case $line in
    'dravel ga' | 'dravel -o m' | 'dravel --outfile=n' | 'dravel le' | 'dravel my')
      filenames "$n" || fail "[$line] not completed as file names" ;;
    *b1:* | *a0:*)
      ! filenames "$n" || fail "[$line] completed as file names" ;;
  esac
done <<< "$cases"

# Without ":" and "=" among the word breaks bash hands over the whole word
# and replaces the whole word: the line must come out the same.
run_session "$work/out/unbroken" $' \t\n"\'><;|&('
check "$work/out/unbroken" 0

for name in instdel runstop c= locked unlocked on off; do
  [[ " ${_dravel_names[*]} " == *" $name "* ]] || fail "$name missing"
done
[[ ${#_dravel_names[@]} -eq 97 ]] || fail "${#_dravel_names[@]} names, expected 95 keys and on/off"

if ((failures)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "completion: every line completes as expected, with and without ':' and '=' as word breaks"
