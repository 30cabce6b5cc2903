# What `cmake --install` puts where, and the Debian package made of it
# (`make package`, or the `package` target: CPack writes
# stonefold-lite_VERSION_ARCH.deb into the build folder).
include(GNUInstallDirs)

# Debian's policy puts a game's programs in games/ under the prefix
# (/usr/games, /usr/local/games, both on a user's PATH there).
if(WIN32)
  set(default_bindir ${CMAKE_INSTALL_BINDIR})
else()
  set(default_bindir games)
endif()
set(STONEFOLD_INSTALL_BINDIR ${default_bindir} CACHE STRING "Folder under the prefix for the two programs")
install(TARGETS stonefold-lite stonefold-serve RUNTIME DESTINATION ${STONEFOLD_INSTALL_BINDIR})
if(WIN32 OR APPLE)
  return()
endif()

set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(METAINFO_ID io.github.stonefold.StonefoldLite)
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${APP_ID})

# Desktop integration: the menu entry, the icon in each of the hicolor
# theme's sizes the program has, and the AppStream metainfo software
# centres read.
install(FILES ${RES_DIR}/${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${ICON_SIZES})
  install(FILES ${RES_DIR}/icon-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${APP_ID}.png)
endforeach()
install(FILES ${RES_DIR}/${METAINFO_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual pages (section 6, games) and the changelog go in gzip-compressed
# without a name or time stamp, as Debian's policy asks, so the package's
# bytes do not depend on when it was built.
set(gzip_dir ${CMAKE_BINARY_DIR}/gzipped)
function(install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(copy ${gzip_dir}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER gzipped_${name} target)
  add_custom_target(${target} ALL DEPENDS ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()
install_gzipped(${RES_DIR}/stonefold-lite.6 ${CMAKE_INSTALL_MANDIR}/man6)
install_gzipped(${RES_DIR}/stonefold-serve.6 ${CMAKE_INSTALL_MANDIR}/man6)
install_gzipped(${PACKAGING_DIR}/changelog ${PACKAGE_DOC_DIR})
install(FILES ${PACKAGING_DIR}/copyright DESTINATION ${PACKAGE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${APP_ID})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Stonefold Lite maintainers <maintainers@users.noreply.c-seed-7a3a5552.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "block-building sandbox game")
# Lines as the control file shows them (CPack indents each by a space).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Stonefold Lite is a small block-building sandbox: a world of generated"
  "terrain where you walk, jump and fly, break blocks and place new ones."
  "Play alone, or in a peer-to-peer room that friends join with a four-digit"
  "code, from the game or from a web browser.")
set(CPACK_STRIP_FILES ON)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE)
# Where CPack writes the package, for the tests.
set(DEB_FILE ${CMAKE_BINARY_DIR}/${APP_ID}_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
# The libraries come from the programs themselves (dpkg-shlibdeps). GStreamer
# loads its plugins at run time, so those packages are named here: webrtcbin,
# DTLS, SRTP and SCTP (bad), RTP sessions (good), ICE (nice), and the base set.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
include(CPack)
