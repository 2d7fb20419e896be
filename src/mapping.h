// Button and switch specifications ("b1:space", "a0:on") and the key name
// table. The records that accepted specifications set belong to this unit
// alone: parse sets them, fillBlock writes them into the start-up block,
// and nothing else reaches them.
#pragma once

struct symbol {
  char name[32];
  unsigned char keycode;
};

constexpr int buttonCount = 4;
constexpr int symbolCount = 97;

extern const symbol symbols[symbolCount];

// Position of the first entry named `name` (ASCII case-insensitive), or -1.
int getKey(const char *name);
int isKey(const char *name);
int isSwitch(const char *word);
int getSwitchValue(const char *word);

// Sets the record that specification `s` names and returns 1, or returns 0
// after writing its message to standard error (none for a malformed one).
int parse(const char *s);

// Writes the records into `block`, a copy of `code`: a set record's line and
// value at its slot's patch points, NOPs over the whole slot of one that is
// not, so that the C64 sends nothing for it.
void fillBlock(unsigned char *block);

// The records as a fresh process has them, for a caller that runs more than
// once in one process (the unit tests, the fuzzers).
void resetRecords();
