# Script mode helpers of cmake/windows_package.cmake:
#   -DIN=file -DOUT=file            copies a text file with Windows line ends
#   -DMAKENSIS=... -DSCRIPT=... -DVERSION=... -DBIN_DIR=... -DOUT_FILE=...
#                                   runs makensis, telling it the installed size
if(DEFINED IN)
  file(READ ${IN} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${OUT} "${text}")
  return()
endif()
set(bytes 0)
foreach(file stonefold-lite.exe stonefold-serve.exe README.txt)
  file(SIZE ${BIN_DIR}/${file} size)
  math(EXPR bytes "${bytes} + ${size}")
endforeach()
math(EXPR kb "(${bytes} + 1023) / 1024")
execute_process(
  COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DBIN_DIR=${BIN_DIR} -DRES_DIR=${BIN_DIR} -DOUT_FILE=${OUT_FILE}
          -DSIZE_KB=${kb} ${SCRIPT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "makensis failed (${status})")
endif()
