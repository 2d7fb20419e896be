#!/usr/bin/env bash
# The bash completion script, driven as bash drives it: COMP_WORDS split
# at the colon as COMP_WORDBREAKS says, COMP_LINE and COMP_POINT set.
#   completion_test.sh <completion script>
set -u
source "$1"
work="$(mktemp -d)" || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch game.prg music.prg notes.txt 'my game.prg' 'g*.prg'
failures=0
# Whether bash was told to treat the replies as file names.
compopt() { COMPOPT="$*"; }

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
    COMPOPT=""
    _dravel
    local got want
    got="$(printf '[%s]' "${COMPREPLY[@]}")"
    want="$(printf '[%s]' "$@")"
    [[ $# -eq 0 ]] && want=""
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=""
    if [[ $got != "$want" ]]; then
        echo "FAIL: [$line] gave $got, expected $want"
        failures=$((failures + 1))
    fi
}

# complete_files LINE: file names are completed, and bash is told so.
expect_filenames() {
    [[ $COMPOPT == "-o filenames" ]] || { echo "FAIL: [$1] not completed as file names"; failures=$((failures + 1)); }
}
expect_no_filenames() {
    [[ -z $COMPOPT ]] || { echo "FAIL: [$1] completed as file names ($COMPOPT)"; failures=$((failures + 1)); }
}

complete_line "dravel --v" --version
complete_line "dravel --o" --outfile
complete_line "dravel -" -h --help -v --version -o --outfile
complete_line "dravel ga" game.prg
expect_filenames "dravel ga"
complete_line "dravel -o m" music.prg "my game.prg"
expect_filenames "dravel -o m"
complete_line "dravel --outfile n" notes.txt
complete_line "dravel -o out.prg g" "g*.prg" game.prg
complete_line "dravel game.prg b1:sp" space
expect_no_filenames "dravel game.prg b1:sp"
complete_line "dravel game.prg a0:o" o one on off
complete_line "dravel game.prg a0:on b1:shiftl" shiftleft
complete_line "dravel game.prg b1:ret" return
complete_line "dravel game.prg z7:of" off

# The case the user started with.
complete_line "dravel game.prg b1:SP" SPACE
complete_line "dravel game.prg b1:RET" RETURN
complete_line "dravel game.prg b1:Ret" Return
complete_line "dravel game.prg a0:O" O ONE ON OFF
complete_line "dravel game.prg c0:OF" OFF

# Far ports take only on and off.
complete_line "dravel game.prg c0:" on off
complete_line "dravel game.prg z7:o" on off
complete_line "dravel game.prg z7:sp"

# Key names that look like paths stay key names: no "./", no "//".
complete_line "dravel game.prg b1:." .
expect_no_filenames "dravel game.prg b1:."
complete_line "dravel game.prg b1:/" /
expect_no_filenames "dravel game.prg b1:/"

# A file name with a space or a glob character is one reply, as it is.
complete_line "dravel my" "my game.prg"
complete_line "dravel g" "g*.prg" game.prg
complete_line "dravel game.prg g"
complete_line "dravel -- -x g"

# Every key name is offered, in lower case, and on/off too.
complete_line "dravel game.prg a0:" "${_dravel_names[@]}"
for name in instdel runstop c= locked unlocked on off; do
    [[ " ${_dravel_names[*]} " == *" $name "* ]] || { echo "FAIL: $name missing"; failures=$((failures + 1)); }
done
[[ ${#_dravel_names[@]} -eq 97 ]] || { echo "FAIL: ${#_dravel_names[@]} names, expected 95 keys and on/off"; failures=$((failures + 1)); }

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion: all cases passed"
