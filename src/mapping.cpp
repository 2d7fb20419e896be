#include "mapping.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "c64/code.h"

// The run's state, the records that accepted specifications set, is this
// file's own: only its functions touch it.

// One slot of the start-up block. All fields are bytes because that is what
// the C64 side receives.
struct mapping {
  unsigned char pin;      // interface line: port index * 8 + bit, 0 to 207
  unsigned char value;    // button: key value sent; enable line: 0 on, 1 off
  unsigned char offset;   // where the slot begins in the start-up block
  unsigned char defined;  // 1 once a specification has set the record
};

static mapping buttons[buttonCount] = {
    {0, 0, OFFSET_SLOT1, 0},
    {0, 0, OFFSET_SLOT2, 0},
    {0, 0, OFFSET_SLOT3, 0},
    {0, 0, OFFSET_SLOT4, 0},
};

// The enable line is reached as a record like a button's, so that filling a
// slot takes either kind.
static mapping _line = {0, 0, OFFSET_ENABLE, 0};
static mapping *const line = &_line;

static unsigned char current = 0;  // button specifications met so far

// Positions 0 to 63 are the quorin's key numbers. The aliases after them
// carry the number of the key they also name; LOCKED and UNLOCKED are
// codes of their own. SHIFTRIGHT and SHIFTLEFT stand twice, and the
// second copies are never found; they keep the later positions in place.
const symbol symbols[symbolCount] = {
    {"INSTDEL", 0},      {"THREE", 1},        {"FIVE", 2},
    {"SEVEN", 3},        {"NINE", 4},         {"+", 5},
    {"POUND", 6},        {"ONE", 7},          {"RETURN", 8},
    {"W", 9},            {"R", 10},           {"Y", 11},
    {"I", 12},           {"P", 13},           {"*", 14},
    {"BACKARROW", 15},   {"CURSORLEFT", 16},  {"A", 17},
    {"D", 18},           {"G", 19},           {"J", 20},
    {"L", 21},           {";", 22},           {"CONTROL", 23},
    {"F7", 24},          {"FOUR", 25},        {"SIX", 26},
    {"EIGHT", 27},       {"ZERO", 28},        {"-", 29},
    {"HOME", 30},        {"TWO", 31},         {"F1", 32},
    {"Z", 33},           {"C", 34},           {"B", 35},
    {"M", 36},           {".", 37},           {"SHIFTRIGHT", 38},
    {"SPACE", 39},       {"F3", 40},          {"S", 41},
    {"F", 42},           {"H", 43},           {"K", 44},
    {"COLON", 45},       {"=", 46},           {"COMMODORE", 47},
    {"F5", 48},          {"E", 49},           {"T", 50},
    {"U", 51},           {"O", 52},           {"@", 53},
    {"ARROWUP", 54},     {"Q", 55},           {"CURSORDOWN", 56},
    {"SHIFTLEFT", 57},   {"X", 58},           {"V", 59},
    {"N", 60},           {",", 61},           {"/", 62},
    {"RUNSTOP", 63},
    {"ENTER", 8},        {"INST", 0},         {"DEL", 0},
    {"LEFTARROW", 15},   {"ARROWLEFT", 15},   {"RIGHTCURSOR", 16},
    {"CURSORRIGHT", 16}, {"LEFTCURSOR", 16},  {"CLR", 30},
    {"CLRHOME", 30},     {"SHIFTRIGHT", 38},  {"RIGHTSHIFT", 38},
    {"CBM", 47},         {"C=", 47},          {"UPARROW", 54},
    {"DOWNCURSOR", 56},  {"SHIFT", 57},       {"SHIFTLEFT", 57},
    {"LEFTSHIFT", 57},   {"RUN", 63},         {"STOP", 63},
    {"SEMICOLON", 22},   {"CTRL", 23},        {"ASTERISK", 14},
    {"PLUS", 5},         {"COMMA", 61},       {"MINUS", 29},
    {"SLASH", 62},       {"EQUAL", 46},       {"DOT", 37},
    {"AT", 53},          {"LOCKED", 251},     {"UNLOCKED", 250},
};

// The tool never calls setlocale, so strcasecmp folds ASCII letters only.
int getKey(const char *name) {
  for (int i = 0; i < symbolCount; i++) {
    if (strcasecmp(name, symbols[i].name) == 0) return i;
  }
  return -1;
}

int isKey(const char *name) { return getKey(name) >= 0 ? 1 : 0; }

int isSwitch(const char *word) {
  return strcasecmp(word, "on") == 0 || strcasecmp(word, "off") == 0 ? 1 : 0;
}

int getSwitchValue(const char *word) {
  return strcasecmp(word, "on") == 0 ? 0 : 1;
}

int parse(const char *s) {
  if (strlen(s) <= 3) return 0;
  if (s[0] < 'a' || s[0] > 'z') return 0;
  if (s[1] < '0' || s[1] > '7') return 0;
  if (s[2] != ':') return 0;

  const int pin = (s[0] - 'a') * 8 + (s[1] - '0');
  const char *name = s + 3;

  if (isKey(name)) {
    const int slot = current++;
    if (slot >= buttonCount) {
      fprintf(stderr, "error: \"%s\": all four buttons already defined\n", s);
      return 0;
    }
    if (pin >= 16) {
      fprintf(stderr,
              "error: \"%s\": buttons can only be mapped to native ports (a or b)\n",
              s);
      return 0;
    }
    // The quorin gets the key itself: an alias sends the number of the
    // key it names, not its place in the table.
    buttons[slot].pin = static_cast<unsigned char>(pin);
    buttons[slot].value = symbols[getKey(name)].keycode;
    buttons[slot].defined = 1;
    return 1;
  }

  if (isSwitch(name)) {
    if (line->defined) {
      fprintf(stderr, "error: \"%s\": on/off line already specified\n", s);
      return 0;
    }
    line->pin = static_cast<unsigned char>(pin);
    line->value = static_cast<unsigned char>(getSwitchValue(name));
    line->defined = 1;
    return 1;
  }

  fprintf(stderr, "error: \"%s\": unknown key name: \"%s\"\n", s, name);
  return 0;
}

// A set record's values at their places in its slot; an unset slot becomes
// NOPs, which the C64 runs through without sending.
static void fillSlot(unsigned char *block, const mapping *record, unsigned pinAt,
                     unsigned valueAt, unsigned size) {
  if (record->defined) {
    block[record->offset + pinAt] = record->pin;
    block[record->offset + valueAt] = record->value;
  } else {
    memset(block + record->offset, NOP, size);
  }
}

void fillBlock(unsigned char *block) {
  for (const mapping &button : buttons) {
    fillSlot(block, &button, BUTTON_PIN, BUTTON_VALUE, BUTTON_SLOT_SIZE);
  }
  fillSlot(block, line, ENABLE_PIN, ENABLE_VALUE, ENABLE_SLOT_SIZE);
}

void resetRecords() {
  for (mapping &button : buttons) button.pin = button.value = button.defined = 0;
  line->pin = line->value = line->defined = 0;
  current = 0;
}
