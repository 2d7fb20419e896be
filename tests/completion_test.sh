#!/usr/bin/env bash
# The bash completion script, driven as bash drives it: COMP_WORDS split
# at the colon as COMP_WORDBREAKS says, COMP_LINE and COMP_POINT set.
#   completion_test.sh <completion script>
set -u
source "$1"
cd "$(mktemp -d)" || exit 1
touch game.prg music.prg notes.txt
failures=0

# complete LINE EXPECTED...: the replies for the cursor at the line's end.
complete_line() {
    local line=$1
    shift
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
    # Split as readline does: blanks separate words, a colon is a word.
    local spaced=${line//:/ : }
    read -ra COMP_WORDS <<< "$spaced"
    [[ $line == *[[:space:]] || $line == *: ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _dravel
    local got="${COMPREPLY[*]}" want="$*"
    if [[ $got != "$want" ]]; then
        echo "FAIL: [$line] gave [$got], expected [$want]"
        failures=$((failures + 1))
    fi
}

complete_line "dravel --v" --version
complete_line "dravel --o" --outfile
complete_line "dravel -" -h --help -v --version -o --outfile
complete_line "dravel ga" game.prg
complete_line "dravel -o m" music.prg
complete_line "dravel --outfile n" notes.txt
complete_line "dravel -o out.prg g" game.prg
complete_line "dravel game.prg b1:sp" space
complete_line "dravel game.prg a0:o" o one on off
complete_line "dravel game.prg a0:on b1:shiftl" shiftleft
complete_line "dravel game.prg b1:RET"
complete_line "dravel game.prg b1:ret" return
complete_line "dravel game.prg z7:of" off
complete_line "dravel game.prg g"
complete_line "dravel -- -x g"

# Every key name is offered, in lower case, and on/off too.
complete_line "dravel game.prg a0:" "$(printf '%s ' "${_dravel_names[@]}" | sed 's/ $//')"
for name in instdel runstop c= locked unlocked on off; do
    [[ " ${_dravel_names[*]} " == *" $name "* ]] || { echo "FAIL: $name missing"; failures=$((failures + 1)); }
done
[[ ${#_dravel_names[@]} -eq 97 ]] || { echo "FAIL: ${#_dravel_names[@]} names, expected 95 keys and on/off"; failures=$((failures + 1)); }

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
