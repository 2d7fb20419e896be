// Button and switch specifications ("b1:space", "a0:on") and the key name
// table: each accepted specification sets one mapping record, which the run
// later writes into the start-up block.
#pragma once

// One slot of the start-up block. All fields are bytes because that is what
// the C64 side receives.
struct mapping {
  unsigned char pin;      // interface line: port index * 8 + bit, 0 to 207
  unsigned char value;    // button: key value sent; enable line: 0 on, 1 off
  unsigned char offset;   // where the slot begins in the start-up block
  unsigned char defined;  // 1 once a specification has set the record
};

struct symbol {
  char name[32];
  unsigned char keycode;
};

constexpr int BUTTON_COUNT = 4;
constexpr int SYMBOL_COUNT = 97;

extern mapping buttons[BUTTON_COUNT];
extern mapping *line;           // the enable-line record
extern unsigned char current;   // button specifications met so far
extern const symbol symbols[SYMBOL_COUNT];

// Position of the first entry named `name` (ASCII case-insensitive), or -1.
int getKey(const char *name);
int isKey(const char *name);
int isSwitch(const char *word);
int getSwitchValue(const char *word);

// Sets the record that specification `s` names and returns 1, or returns 0
// after writing its message to standard error (none for a malformed one).
int parse(const char *s);
