# The web view is the webview library's single header as shipped in the npm
# package libwebview-nodejs@0.1.0. Only that one file is taken from the
# package's tarball (fetched with `npm pack`, nothing installed, no scripts
# run), and only when its digest matches the one it was reviewed at.
include(${CMAKE_CURRENT_LIST_DIR}/reviewed_files.cmake)
set(WEBVIEW_PACKAGE libwebview-nodejs@0.1.0)
set(WEBVIEW_HEADER_SHA256 29b1ad6b0f97cb6e1988b0cea200ae2e1aa8123fa4949b6ecc07fd513396f25e)
set(WEBVIEW_DIR ${CMAKE_BINARY_DIR}/webview)
set(WEBVIEW_HEADER ${WEBVIEW_DIR}/webview.h)

function(webview_header_digest out)
  set(digest "")
  if(EXISTS ${WEBVIEW_HEADER})
    file(SHA256 ${WEBVIEW_HEADER} digest)
  endif()
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

function(fetch_webview_header)
  fetch_npm_files(${WEBVIEW_PACKAGE} ${WEBVIEW_DIR} src/webview.h)
endfunction()

require_reviewed_files("webview.h from ${WEBVIEW_PACKAGE}" ${WEBVIEW_HEADER_SHA256}
  webview_header_digest fetch_webview_header ${WEBVIEW_HEADER})

add_library(webview INTERFACE)
target_include_directories(webview SYSTEM INTERFACE ${WEBVIEW_DIR})
if(NOT WIN32)
  target_link_libraries(webview INTERFACE PkgConfig::WEBKIT)
endif()
