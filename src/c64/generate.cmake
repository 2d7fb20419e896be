# Turns the assembled start-up block into the C++ sources dravel compiles.
#
#   cmake -DBIN=startup.bin -DLABELS=startup.lbl -DOUT_DIR=dir [-DWEB_DIR=dir] -P generate.cmake
#
# BIN is ld65's output (192 bytes, load address first), LABELS its -Ln label
# file; writes OUT_DIR/code.cpp and OUT_DIR/offsets.h, and for the page the
# same block and offsets as WEB_DIR/startup.js (WEB_DIR: OUT_DIR if unset).

foreach(var BIN LABELS OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "generate.cmake: ${var} not set")
  endif()
endforeach()

if(NOT DEFINED WEB_DIR)
  set(WEB_DIR ${OUT_DIR})
endif()

set(notice "// Generated from src/c64/startup.s by `cmake --build <build> --target startup_block`\n// (ca65 and ld65 from cc65). Do not edit: change the source and regenerate.\n")

file(READ "${BIN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
if(NOT size EQUAL 192)
  message(FATAL_ERROR "generate.cmake: ${BIN} is ${size} bytes, not 192")
endif()

string(TOUPPER "${hex}" hex)
set(body "")
math(EXPR last "${size} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR pos "${i} * 2")
  string(SUBSTRING "${hex}" ${pos} 2 byte)
  math(EXPR col "${i} % 16")
  if(col EQUAL 0)
    string(APPEND body "    ")
  endif()
  string(APPEND body "0x${byte},")
  if(col EQUAL 15)
    string(APPEND body "\n")
  else()
    string(APPEND body " ")
  endif()
endforeach()

file(WRITE "${OUT_DIR}/code.cpp" "${notice}
#include \"c64/code.h\"

const uint16_t code_size = ${size};

const unsigned char code[${size}] = {
${body}};
")

# ld65's label lines read "al 0000A5 .NAME".
file(STRINGS "${LABELS}" lines REGEX "^al [0-9A-Fa-f]+ \\.(OFFSET|BUTTON|ENABLE)_")
set(constants "")
set(web_constants "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^al ([0-9A-Fa-f]+) \\.((OFFSET|BUTTON|ENABLE)_[A-Z0-9_]+)" _ "${line}")
  math(EXPR value "0x${CMAKE_MATCH_1}")
  string(APPEND constants "constexpr unsigned ${CMAKE_MATCH_2} = ${value};\n")
  string(APPEND web_constants "  ${CMAKE_MATCH_2}: ${value},\n")
endforeach()
# The commands the block sends, for the page only: the C++ side writes
# values into slots and never sends.
file(STRINGS "${LABELS}" lines REGEX "^al [0-9A-Fa-f]+ \\.CMD_")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^al ([0-9A-Fa-f]+) \\.(CMD_[A-Z0-9_]+)" _ "${line}")
  math(EXPR value "0x${CMAKE_MATCH_1}")
  string(APPEND web_constants "  ${CMAKE_MATCH_2}: ${value},\n")
endforeach()
foreach(name CMD_BUTTON CMD_ENABLE)
  if(NOT web_constants MATCHES "${name}:")
    message(FATAL_ERROR "generate.cmake: label ${name} missing from ${LABELS}")
  endif()
endforeach()
foreach(name OFFSET_SLOT1 OFFSET_SLOT2 OFFSET_SLOT3 OFFSET_SLOT4 OFFSET_ENABLE OFFSET_RESTORE_SRC
             BUTTON_PIN BUTTON_VALUE BUTTON_SLOT_SIZE ENABLE_PIN ENABLE_VALUE ENABLE_SLOT_SIZE)
  if(NOT constants MATCHES "${name} =")
    message(FATAL_ERROR "generate.cmake: label ${name} missing from ${LABELS}")
  endif()
endforeach()

file(WRITE "${OUT_DIR}/offsets.h" "${notice}
// Offsets into the start-up block (load address included) of the points
// that dravel patches, and within a slot of its values and its size, taken
// from the labels of the source.
#pragma once

${constants}")

# A classic script, not a module: the page works from file://, where
# browsers load no modules.
file(WRITE "${WEB_DIR}/startup.js" "${notice}
// The start-up block as dravel writes it before patching (load address
// first), the offsets of its patch points and of the values within a slot,
// for the page to recognise a patched program and read the configuration
// it carries, and the commands it sends, for showing what the quorin
// receives.
var DRAVEL_STARTUP = {
  block: [
${body}],
${web_constants}};
")
