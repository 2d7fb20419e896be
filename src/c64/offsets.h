// Generated from src/c64/startup.s by `cmake --build <build> --target startup_block`
// (ca65 and ld65 from cc65). Do not edit: change the source and regenerate.

// Offsets into the start-up block (load address included) of the points
// that dravel patches, and within a slot of its values and its size, taken
// from the labels of the source.
#pragma once

constexpr unsigned BUTTON_PIN = 1;
constexpr unsigned BUTTON_SLOT_SIZE = 7;
constexpr unsigned BUTTON_VALUE = 3;
constexpr unsigned ENABLE_PIN = 6;
constexpr unsigned ENABLE_SLOT_SIZE = 15;
constexpr unsigned ENABLE_VALUE = 11;
constexpr unsigned OFFSET_ENABLE = 47;
constexpr unsigned OFFSET_RESTORE_SRC = 165;
constexpr unsigned OFFSET_SLOT1 = 19;
constexpr unsigned OFFSET_SLOT2 = 26;
constexpr unsigned OFFSET_SLOT3 = 33;
constexpr unsigned OFFSET_SLOT4 = 40;
