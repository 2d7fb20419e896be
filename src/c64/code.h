// The start-up block that dravel puts in front of every patched program:
// 6510 code and data for the C64, built from startup.s into code.cpp.
#pragma once

#include <stdint.h>

#include "c64/offsets.h"

// The block as startup.s assembles it. The run patches its copy at the
// front of the patched program, never this one, which the recognition of a
// patched program compares against.
extern const unsigned char code[];
extern const uint16_t code_size;

// 6510 NOP: fills a slot whose record is not defined.
constexpr unsigned char NOP = 0xEA;

// Bytes $0801 onwards that the block occupies and the restorer copies back.
constexpr unsigned DISPLACED = 190;
