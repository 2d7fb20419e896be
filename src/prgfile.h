// The patched program file: the one file format dravel writes. The block
// goes in front, the body behind it from the first byte the block displaces,
// and the displaced start of the body follows as the trailer, where the
// restorer finds it on the C64.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t LOAD_ADDRESS = 0x0801;

// From $0801 to the I/O area at $D000 the C64 has 51199 bytes of RAM; the
// loaded patched program (block and body) must fit below it, so bodies of
// BODY_LIMIT bytes or more are refused. The largest ends at $CFFD.
constexpr int64_t BODY_LIMIT = 51198 - 192;

// A program patched before carries a second block and trailer; the bound
// applies to the program it was made from, so reading allows for them.
constexpr int64_t READ_LIMIT = BODY_LIMIT + 192;

// A program that dravel patched before is turned back into the one it was
// made from, in place, so that its old block never runs. Returns the body's
// length afterwards; anything that is not an exact match is left alone.
int64_t unpatch(unsigned char *body, int64_t length);

// The length of the file written for a body of `length` bytes. Bodies
// shorter than the block are padded with zeros to its size, so that the
// trailer and the restore address always lie behind the block.
size_t patchedSize(int64_t length);

// Room a program file needs behind its own bytes to become the patched
// program in place: padding and the trailer.
constexpr size_t PATCH_ROOM = 2 * 192;

// Turns the program file in `file` (load address, then a body of `length`
// bytes) into the patched program, in place: the body behind the block
// keeps its file offsets, so only the block, with the restore address that
// names the trailer, and the trailer are written. The block's slots are
// left as `code` has them, for fillBlock. `file` holds patchedSize(length)
// bytes.
void layout(unsigned char *file, int64_t length);
