# Assembles src/c64/startup.s afresh and fails when the committed block or
# offsets (src/c64, and web/startup.js for the page) differ from what the
# source gives, or when the block differs from
# the reference block in tests/data/startup_block.hex.
#
#   cmake -DCA65=... -DLD65=... -DSOURCE_DIR=<repo> -DWORK=<dir> -P check_block.cmake

set(c64 ${SOURCE_DIR}/src/c64)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${CA65} -o ${WORK}/startup.o ${c64}/startup.s RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ca65 failed on startup.s")
endif()
execute_process(COMMAND ${LD65} -C ${c64}/startup.cfg -o ${WORK}/startup.bin
                        -Ln ${WORK}/startup.lbl ${WORK}/startup.o RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ld65 failed: an assertion of startup.s does not hold")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DBIN=${WORK}/startup.bin -DLABELS=${WORK}/startup.lbl
                        -DOUT_DIR=${WORK} -P ${c64}/generate.cmake RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "generate.cmake failed")
endif()

foreach(name src/c64/code.cpp src/c64/offsets.h web/startup.js)
  get_filename_component(base ${name} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/${base} ${SOURCE_DIR}/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} is not what startup.s assembles to; "
                        "run `cmake --build <build> --target startup_block` and commit")
  endif()
endforeach()

# The reference block, and the patch points the tool relies on.
file(STRINGS ${SOURCE_DIR}/tests/data/startup_block.hex lines REGEX "^[0-9A-F]")
string(REPLACE ";" " " reference "${lines}")
string(REPLACE " " "" reference "${reference}")
file(READ ${WORK}/startup.bin assembled HEX)
string(TOUPPER "${assembled}" assembled)
if(NOT assembled STREQUAL reference)
  message(FATAL_ERROR "startup.s does not assemble to the reference block")
endif()
file(READ ${WORK}/offsets.h offsets)
foreach(pair SLOT1=19 SLOT2=26 SLOT3=33 SLOT4=40 ENABLE=47 RESTORE_SRC=165)
  string(REPLACE "=" ";" kv ${pair})
  list(GET kv 0 name)
  list(GET kv 1 value)
  if(NOT offsets MATCHES "OFFSET_${name} = ${value};")
    message(FATAL_ERROR "label for OFFSET_${name} is not at offset ${value}")
  endif()
endforeach()
message(STATUS "startup.s, the committed block and the reference block agree")
