#include "prgfile.h"

#include <string.h>

#include "c64/code.h"

static int64_t padded(int64_t length) { return length < code_size ? code_size : length; }

// Whether `body` holds, at `offset` of the block, a slot as the tool leaves
// it: the original code with any values at the patch points, or NOPs.
static bool slotMatches(const unsigned char *body, unsigned offset, unsigned size,
                        unsigned pin, unsigned value) {
  const unsigned char *slot = body + offset - 2;
  bool nops = true, slotCode = true;
  for (unsigned k = 0; k < size; k++) {
    nops = nops && slot[k] == NOP;
    if (k != pin && k != value) slotCode = slotCode && slot[k] == code[offset + k];
  }
  return nops || slotCode;
}

// The block in front, unchanged but for the patch points, and a restore
// address that names the trailer.
static bool isPatched(const unsigned char *body, int64_t length) {
  if (length < 2 * static_cast<int64_t>(code_size)) return false;
  const unsigned buttonSlots[] = {OFFSET_SLOT1, OFFSET_SLOT2, OFFSET_SLOT3, OFFSET_SLOT4};
  for (unsigned offset = 2; offset < code_size; offset++) {
    bool patchPoint = offset == OFFSET_RESTORE_SRC || offset == OFFSET_RESTORE_SRC + 1 ||
                      (offset >= OFFSET_ENABLE && offset < OFFSET_ENABLE + ENABLE_SLOT_SIZE);
    for (unsigned slot : buttonSlots) {
      patchPoint = patchPoint || (offset >= slot && offset < slot + BUTTON_SLOT_SIZE);
    }
    if (!patchPoint && body[offset - 2] != code[offset]) return false;
  }
  for (unsigned slot : buttonSlots) {
    if (!slotMatches(body, slot, BUTTON_SLOT_SIZE, BUTTON_PIN, BUTTON_VALUE)) return false;
  }
  if (!slotMatches(body, OFFSET_ENABLE, ENABLE_SLOT_SIZE, ENABLE_PIN, ENABLE_VALUE)) return false;
  const unsigned source = body[OFFSET_RESTORE_SRC - 2] | body[OFFSET_RESTORE_SRC - 1] << 8;
  return source == ((LOAD_ADDRESS + length - code_size) & 0xFFFF);
}

int64_t unpatch(unsigned char *body, int64_t length) {
  if (!isPatched(body, length)) return length;
  const int64_t original = length - code_size;
  // The trailer's first bytes go back in front; the rest never moved.
  memcpy(body, body + original, DISPLACED);
  return original;
}

size_t patchedSize(int64_t length) { return static_cast<size_t>(padded(length)) + code_size + 2; }

void layout(unsigned char *file, int64_t length) {
  static_assert(PATCH_ROOM >= 2 * 192, "room for padding and the trailer");
  unsigned char *body = file + 2;
  const size_t have = static_cast<size_t>(length);
  const size_t full = static_cast<size_t>(padded(length));
  if (have < full) memset(body + have, 0, full - have);
  // The trailer: the start of the body, which the block displaces.
  memcpy(body + full, body, code_size);
  memcpy(file, code, code_size);
  // The trailer lands right behind the (padded) body on the C64.
  const unsigned source = static_cast<unsigned>((LOAD_ADDRESS + full) & 0xFFFF);
  file[OFFSET_RESTORE_SRC] = static_cast<unsigned char>(source & 0xFF);
  file[OFFSET_RESTORE_SRC + 1] = static_cast<unsigned char>(source >> 8);
}
