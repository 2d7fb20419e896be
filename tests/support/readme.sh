# Sourced by the tests that run the README's commands as it writes them.
# readme_block README NAME: the commands between <!-- NAME --> and
# <!-- /NAME -->, one a line, as typed (the indented lines).
readme_block() {
  awk -v start="<!-- $2 -->" -v end="<!-- /$2 -->" \
    '$0 == start {on=1; next} $0 == end {on=0} on && /^    /{sub(/^    /, ""); print}' "$1"
}
