// The specification parser and the key name table, in process: each test
// starts from the records as a fresh run has them and reads them as the run
// uses them, written into a copy of the start-up block.

#include "mapping.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c64/code.h"

namespace {

using Block = std::vector<unsigned char>;

// The block as the run writes it after the specifications accepted so far.
Block filled() {
  Block block(code, code + code_size);
  fillBlock(block.data());
  return block;
}

// Where the slots are, written out here apart from the tool: a button slot
// is 7 bytes with its line at +1 and its key value at +3, the enable-line
// slot 15 bytes with its line at +6 and its level at +11.
const size_t BUTTON_SLOTS[] = {19, 26, 33, 40};
const size_t ENABLE_SLOT = 47;

// A slot as "line/value", "-" when NOPs fill it, or "garbled" when any byte
// but the two values differs from the unpatched block.
std::string slot(const Block &block, size_t at, size_t size, size_t pinAt, size_t valueAt) {
  bool nops = true, intact = true;
  for (size_t k = 0; k < size; k++) {
    nops = nops && block[at + k] == 0xEA;
    if (k != pinAt && k != valueAt) intact = intact && block[at + k] == code[at + k];
  }
  if (nops) return "-";
  if (!intact) return "garbled";
  return std::to_string(block[at + pinAt]) + "/" + std::to_string(block[at + valueAt]);
}

std::vector<std::string> buttonSlots(const Block &block) {
  std::vector<std::string> seen;
  for (size_t at : BUTTON_SLOTS) seen.push_back(slot(block, at, 7, 1, 3));
  return seen;
}

std::string enableSlot(const Block &block) { return slot(block, ENABLE_SLOT, 15, 6, 11); }

const std::vector<std::string> NO_BUTTONS = {"-", "-", "-", "-"};

class Parse : public ::testing::Test {
 protected:
  void SetUp() override { resetRecords(); }
};

// The key name table written out here, apart from the tool: name,
// position, key number sent.
struct Key {
  const char *name;
  int keycode;
};
const std::vector<Key> EXPECTED_KEYS = {
    {"INSTDEL", 0}, {"THREE", 1}, {"FIVE", 2}, {"SEVEN", 3}, {"NINE", 4}, {"+", 5},
    {"POUND", 6}, {"ONE", 7}, {"RETURN", 8}, {"W", 9}, {"R", 10}, {"Y", 11}, {"I", 12},
    {"P", 13}, {"*", 14}, {"BACKARROW", 15}, {"CURSORLEFT", 16}, {"A", 17}, {"D", 18},
    {"G", 19}, {"J", 20}, {"L", 21}, {";", 22}, {"CONTROL", 23}, {"F7", 24}, {"FOUR", 25},
    {"SIX", 26}, {"EIGHT", 27}, {"ZERO", 28}, {"-", 29}, {"HOME", 30}, {"TWO", 31},
    {"F1", 32}, {"Z", 33}, {"C", 34}, {"B", 35}, {"M", 36}, {".", 37}, {"SHIFTRIGHT", 38},
    {"SPACE", 39}, {"F3", 40}, {"S", 41}, {"F", 42}, {"H", 43}, {"K", 44}, {"COLON", 45},
    {"=", 46}, {"COMMODORE", 47}, {"F5", 48}, {"E", 49}, {"T", 50}, {"U", 51}, {"O", 52},
    {"@", 53}, {"ARROWUP", 54}, {"Q", 55}, {"CURSORDOWN", 56}, {"SHIFTLEFT", 57}, {"X", 58},
    {"V", 59}, {"N", 60}, {",", 61}, {"/", 62}, {"RUNSTOP", 63}, {"ENTER", 8}, {"INST", 0},
    {"DEL", 0}, {"LEFTARROW", 15}, {"ARROWLEFT", 15}, {"RIGHTCURSOR", 16},
    {"CURSORRIGHT", 16}, {"LEFTCURSOR", 16}, {"CLR", 30}, {"CLRHOME", 30},
    {"SHIFTRIGHT", 38}, {"RIGHTSHIFT", 38}, {"CBM", 47}, {"C=", 47}, {"UPARROW", 54},
    {"DOWNCURSOR", 56}, {"SHIFT", 57}, {"SHIFTLEFT", 57}, {"LEFTSHIFT", 57}, {"RUN", 63},
    {"STOP", 63}, {"SEMICOLON", 22}, {"CTRL", 23}, {"ASTERISK", 14}, {"PLUS", 5},
    {"COMMA", 61}, {"MINUS", 29}, {"SLASH", 62}, {"EQUAL", 46}, {"DOT", 37}, {"AT", 53},
    {"LOCKED", 251}, {"UNLOCKED", 250},
};

TEST(Symbols, TableHoldsEveryEntryInPlace) {
  ASSERT_EQ(EXPECTED_KEYS.size(), static_cast<size_t>(symbolCount));
  EXPECT_EQ(sizeof(symbol), 33u);
  for (int i = 0; i < symbolCount; i++) {
    EXPECT_STREQ(symbols[i].name, EXPECTED_KEYS[i].name) << "position " << i;
    EXPECT_EQ(symbols[i].keycode, EXPECTED_KEYS[i].keycode) << EXPECTED_KEYS[i].name;
    // Zero padding: nothing after the name inside its 32 bytes.
    for (size_t k = strlen(symbols[i].name); k < sizeof symbols[i].name; k++) {
      EXPECT_EQ(symbols[i].name[k], '\0') << EXPECTED_KEYS[i].name;
    }
  }
}

TEST(Symbols, GetKeyFindsTheFirstEntryIgnoringCase) {
  for (int i = 0; i < symbolCount; i++) {
    std::string lower = EXPECTED_KEYS[i].name;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const int expected = i == 74 ? 38 : i == 81 ? 57 : i;  // the repeated names
    EXPECT_EQ(getKey(EXPECTED_KEYS[i].name), expected) << EXPECTED_KEYS[i].name;
    EXPECT_EQ(getKey(lower.c_str()), expected) << lower;
    EXPECT_EQ(isKey(lower.c_str()), 1);
  }
  EXPECT_EQ(getKey("shiftleft"), 57);
  EXPECT_EQ(getKey("ShiftLeft"), 57);
  EXPECT_EQ(getKey("shift"), 80);
  EXPECT_EQ(getKey("Space"), 39);
  for (const char *name : {"", "foo", "SPACE ", " SPACE", "SPAC", "SPACES", "on", "off", "shift-left"}) {
    EXPECT_EQ(getKey(name), -1) << '"' << name << '"';
    EXPECT_EQ(isKey(name), 0) << '"' << name << '"';
  }
}

TEST(Symbols, SwitchWords) {
  for (const char *w : {"on", "ON", "On", "oN"}) {
    EXPECT_EQ(isSwitch(w), 1) << w;
    EXPECT_EQ(getSwitchValue(w), 0) << w;
  }
  for (const char *w : {"off", "OFF", "Off"}) {
    EXPECT_EQ(isSwitch(w), 1) << w;
    EXPECT_EQ(getSwitchValue(w), 1) << w;
  }
  for (const char *w : {"", "o", "of", "onn", "offf", "enable", " on"}) EXPECT_EQ(isSwitch(w), 0) << w;
}

TEST_F(Parse, FreshRecordsFillEverySlotWithNopsAndNothingElse) {
  Block expected(code, code + code_size);
  memset(expected.data() + 19, 0xEA, 61 - 19 + 1);  // the four button slots and the enable line's
  EXPECT_EQ(filled(), expected);
}

TEST_F(Parse, MalformedSpecificationsAreRejectedSilentlyAndChangeNothing) {
  const Block fresh = filled();
  for (const char *s : {"", "a", "a0", "a0:", "A0:space", "a8:space", "a9:on", "a0space",
                        "a0;on", "{0:on", "`0:on", "a/:on", "0a:on", "aa:on", " a0:on"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(s), 0) << '"' << s << '"';
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << '"' << s << '"';
  }
  EXPECT_EQ(filled(), fresh);
  // No button slot was taken.
  ASSERT_EQ(parse("b1:space"), 1);
  EXPECT_EQ(buttonSlots(filled())[0], "9/39");
}

TEST_F(Parse, SwitchSetsLineAndLevel) {
  struct Case {
    const char *spec;
    const char *slot;
  };
  for (const Case &c : {Case{"a0:on", "0/0"}, Case{"a0:OFF", "0/1"}, Case{"c3:on", "19/0"},
                        Case{"b7:Off", "15/1"}, Case{"z7:on", "207/0"}, Case{"z0:off", "200/1"}}) {
    resetRecords();
    ASSERT_EQ(parse(c.spec), 1) << c.spec;
    EXPECT_EQ(enableSlot(filled()), c.slot) << c.spec;
    EXPECT_EQ(buttonSlots(filled()), NO_BUTTONS) << c.spec;
    // A switch takes no button slot.
    ASSERT_EQ(parse("a1:space"), 1) << c.spec;
    EXPECT_EQ(buttonSlots(filled())[0], "1/39") << c.spec;
  }
}

TEST_F(Parse, ButtonsTakeSlotsInOrderWithTheKeyItNames) {
  ASSERT_EQ(parse("a0:on"), 1);
  ASSERT_EQ(parse("b1:space"), 1);
  EXPECT_EQ(buttonSlots(filled()), (std::vector<std::string>{"9/39", "-", "-", "-"}));
  ASSERT_EQ(parse("b1:SPACE"), 1);
  ASSERT_EQ(parse("a7:shiftleft"), 1);
  ASSERT_EQ(parse("a0:C="), 1);
  const Block block = filled();
  EXPECT_EQ(buttonSlots(block), (std::vector<std::string>{"9/39", "9/39", "7/57", "0/47"}));
  EXPECT_EQ(enableSlot(block), "0/0");
  // Outside the slots the block is as it was.
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 19, code));
  EXPECT_TRUE(std::equal(block.begin() + 62, block.end(), code + 62));
}

TEST_F(Parse, RejectionsWriteTheirMessage) {
  struct Case {
    std::vector<const char *> before;  // accepted first
    const char *spec;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "a0:foo", "error: \"a0:foo\": unknown key name: \"foo\"\n"},
      {{}, "c0:space", "error: \"c0:space\": buttons can only be mapped to native ports (a or b)\n"},
      {{"a0:a", "a1:b", "a2:c", "a3:d"}, "z7:e", "error: \"z7:e\": all four buttons already defined\n"},
      {{"a0:a", "a1:b", "a2:c", "a3:d"}, "b0:e", "error: \"b0:e\": all four buttons already defined\n"},
      {{"a0:on"}, "z7:off", "error: \"z7:off\": on/off line already specified\n"},
      {{"z7:off"}, "a0:on", "error: \"a0:on\": on/off line already specified\n"},
      {{}, "a0:on:x", "error: \"a0:on:x\": unknown key name: \"on:x\"\n"},
  };
  for (const Case &c : cases) {
    resetRecords();
    for (const char *s : c.before) ASSERT_EQ(parse(s), 1) << s;
    const Block before = filled();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.spec), 0) << c.spec;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(filled(), before) << c.spec;
  }
}

TEST_F(Parse, ARejectedFarButtonStillCountsAsAButton) {
  // The slot is taken before the port is checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse("c0:space"), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(parse("b1:space"), 1);
  EXPECT_EQ(buttonSlots(filled()), (std::vector<std::string>{"-", "9/39", "-", "-"}));
}

TEST_F(Parse, ResetGivesTheRecordsOfAFreshRun) {
  const Block fresh = filled();
  for (const char *s : {"a0:a", "a1:b", "a2:c", "a3:d", "c5:off"}) ASSERT_EQ(parse(s), 1) << s;
  ASSERT_NE(filled(), fresh);
  resetRecords();
  EXPECT_EQ(filled(), fresh);
  ASSERT_EQ(parse("b1:space"), 1);
  ASSERT_EQ(parse("a0:on"), 1);
  EXPECT_EQ(buttonSlots(filled()), (std::vector<std::string>{"9/39", "-", "-", "-"}));
}

}  // namespace
