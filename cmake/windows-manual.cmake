# The manual page as Windows users read it, as HTML (dravel.html in the
# Windows zip, beside doc/dravel-manual.css): doc/windows-manual.sed leaves
# out what applies only to Linux and macOS and puts the Windows notes in,
# and mandoc writes the page with a link to the style sheet.
#   cmake -DSOURCE_DIR=<project> -DSED=<sed> -DMANDOC=<mandoc> -DOUTPUT=<dravel.html> -P windows-manual.cmake
# The manual source for Windows is left beside OUTPUT, as OUTPUT with .1
# for .html.
string(REGEX REPLACE "\\.html$" ".1" roff "${OUTPUT}")
execute_process(COMMAND ${SED} -f ${SOURCE_DIR}/doc/windows-manual.sed ${SOURCE_DIR}/doc/dravel.1
                OUTPUT_FILE ${roff} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "sed could not make ${roff}")
endif()
execute_process(COMMAND ${MANDOC} -T html -O style=dravel-manual.css ${roff}
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not make ${OUTPUT}")
endif()
