# The Windows installer (NSIS, packaging/windows/stonefold-lite.nsi) and a
# portable zip beside it, both part of the Windows build:
#   stonefold-lite-VERSION-setup.exe
#   stonefold-lite-VERSION-portable.zip (a folder "Stonefold Lite" holding
#   the two programs and README.txt)
find_program(MAKENSIS_PROGRAM makensis)
find_program(ICOTOOL_PROGRAM icotool)
if(NOT MAKENSIS_PROGRAM OR NOT ICOTOOL_PROGRAM)
  message(WARNING "makensis or icotool not found: no installer is made (Debian packages nsis icoutils)")
  return()
endif()

set(WINDOWS_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
set(WINDOWS_INSTALLER ${CMAKE_BINARY_DIR}/stonefold-lite-${PROJECT_VERSION}-setup.exe)
set(WINDOWS_ZIP ${CMAKE_BINARY_DIR}/stonefold-lite-${PROJECT_VERSION}-portable.zip)
set(INSTALLER_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/stonefold-lite.nsi)
set(WINDOWS_README ${CMAKE_SOURCE_DIR}/packaging/windows/README.txt)

# The installer's icon: the program's seven images, the largest as PNG.
list(FILTER ICON_FILES EXCLUDE REGEX "icon-256")
add_custom_command(OUTPUT ${WINDOWS_PACKAGE_DIR}/icon.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${WINDOWS_PACKAGE_DIR}
  COMMAND ${ICOTOOL_PROGRAM} -c -o ${WINDOWS_PACKAGE_DIR}/icon.ico ${ICON_FILES} -r ${RES_DIR}/icon-256.png
  DEPENDS ${ICON_FILES} ${RES_DIR}/icon-256.png
  VERBATIM)

# README.txt with Windows line ends.
add_custom_command(OUTPUT ${WINDOWS_PACKAGE_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -DIN=${WINDOWS_README} -DOUT=${WINDOWS_PACKAGE_DIR}/README.txt
          -P ${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake
  DEPENDS ${WINDOWS_README} ${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake
  VERBATIM)

add_custom_command(OUTPUT ${WINDOWS_INSTALLER}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:stonefold-lite> $<TARGET_FILE:stonefold-serve> ${WINDOWS_PACKAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -DMAKENSIS=${MAKENSIS_PROGRAM} -DSCRIPT=${INSTALLER_SCRIPT} -DVERSION=${PROJECT_VERSION}
          -DBIN_DIR=${WINDOWS_PACKAGE_DIR} -DOUT_FILE=${WINDOWS_INSTALLER}
          -P ${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake
  DEPENDS stonefold-lite stonefold-serve ${INSTALLER_SCRIPT} ${WINDOWS_PACKAGE_DIR}/icon.ico ${WINDOWS_PACKAGE_DIR}/README.txt
    ${CMAKE_CURRENT_LIST_DIR}/windows_installer.cmake
  COMMENT "Making the Windows installer"
  VERBATIM)

set(portable ${WINDOWS_PACKAGE_DIR}/portable)
add_custom_command(OUTPUT ${WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${portable}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${portable}/Stonefold Lite"
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:stonefold-lite> $<TARGET_FILE:stonefold-serve>
          ${WINDOWS_PACKAGE_DIR}/README.txt "${portable}/Stonefold Lite"
  COMMAND ${CMAKE_COMMAND} -E chdir ${portable} ${CMAKE_COMMAND} -E tar cf ${WINDOWS_ZIP} --format=zip "Stonefold Lite"
  DEPENDS stonefold-lite stonefold-serve ${WINDOWS_PACKAGE_DIR}/README.txt
  COMMENT "Making the portable zip"
  VERBATIM)

add_custom_target(windows_package ALL DEPENDS ${WINDOWS_INSTALLER} ${WINDOWS_ZIP})
