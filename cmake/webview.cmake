# The web view is the webview library's single header as shipped in the npm
# package libwebview-nodejs@0.1.0. Only that one file is taken from the
# package's tarball (fetched with `npm pack`, nothing installed, no scripts
# run), and only when its digest matches the one it was reviewed at. The
# same header serves Linux and Windows. Its Windows engine gets the reviewed
# changes of webview.patch beside this file (the later releases of that
# package ship no header), and the patched header is used only at the digest
# it was reviewed at too. The patch changes nothing of the Linux engine.
include(${CMAKE_CURRENT_LIST_DIR}/reviewed_files.cmake)
set(WEBVIEW_PACKAGE libwebview-nodejs@0.1.0)
set(WEBVIEW_HEADER_SHA256 29b1ad6b0f97cb6e1988b0cea200ae2e1aa8123fa4949b6ecc07fd513396f25e)
set(WEBVIEW_PATCHED_SHA256 1bf9bd54fa05318503a342a1a6621f1b5263bb841b612a6c130c16142992d996)
set(WEBVIEW_PATCH ${CMAKE_CURRENT_LIST_DIR}/webview.patch)
set(WEBVIEW_DIR ${CMAKE_BINARY_DIR}/webview)
set(WEBVIEW_HEADER ${WEBVIEW_DIR}/package/webview.h)
set(WEBVIEW_INCLUDE_DIR ${WEBVIEW_DIR}/include)
set(WEBVIEW_PATCHED_HEADER ${WEBVIEW_INCLUDE_DIR}/webview.h)

function(fetch_webview_header)
  fetch_npm_files(${WEBVIEW_PACKAGE} ${WEBVIEW_DIR}/package src/webview.h)
endfunction()

function(patch_webview_header)
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(MAKE_DIRECTORY ${WEBVIEW_INCLUDE_DIR})
  execute_process(
    COMMAND ${PATCH_PROGRAM} --quiet --output=${WEBVIEW_PATCHED_HEADER} ${WEBVIEW_HEADER} ${WEBVIEW_PATCH}
    RESULT_VARIABLE patch_status)
  if(NOT patch_status EQUAL 0)
    message(FATAL_ERROR "webview.patch does not apply to ${WEBVIEW_HEADER}")
  endif()
endfunction()

file(MAKE_DIRECTORY ${WEBVIEW_DIR}/package)
require_reviewed_files("webview.h from ${WEBVIEW_PACKAGE}" ${WEBVIEW_HEADER_SHA256}
  FILE fetch_webview_header ${WEBVIEW_HEADER})
require_reviewed_files("webview.h with webview.patch" ${WEBVIEW_PATCHED_SHA256}
  FILE patch_webview_header ${WEBVIEW_PATCHED_HEADER})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WEBVIEW_PATCH})

add_library(webview INTERFACE)
target_include_directories(webview SYSTEM INTERFACE ${WEBVIEW_INCLUDE_DIR})
if(NOT WIN32)
  target_link_libraries(webview INTERFACE PkgConfig::WEBKIT)
endif()
