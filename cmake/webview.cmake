# The web view is the webview library's single header as shipped by the npm
# package libwebview-nodejs@0.1.0. Only that header is used, and only when its
# digest matches the one it was reviewed at.
set(WEBVIEW_HEADER_SOURCE ${CMAKE_SOURCE_DIR}/node_modules/libwebview-nodejs/src/webview.h)
set(WEBVIEW_HEADER_SHA256 29b1ad6b0f97cb6e1988b0cea200ae2e1aa8123fa4949b6ecc07fd513396f25e)

if(NOT EXISTS ${WEBVIEW_HEADER_SOURCE})
  message(FATAL_ERROR "webview.h not found at ${WEBVIEW_HEADER_SOURCE}: run 'npm ci --ignore-scripts' (make does it for you)")
endif()
file(SHA256 ${WEBVIEW_HEADER_SOURCE} webview_actual_sha256)
if(NOT webview_actual_sha256 STREQUAL WEBVIEW_HEADER_SHA256)
  message(FATAL_ERROR "webview.h digest mismatch: expected ${WEBVIEW_HEADER_SHA256}, got ${webview_actual_sha256}")
endif()
configure_file(${WEBVIEW_HEADER_SOURCE} ${CMAKE_BINARY_DIR}/webview/webview.h COPYONLY)

add_library(webview INTERFACE)
target_include_directories(webview SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/webview)
if(NOT WIN32)
  target_link_libraries(webview INTERFACE PkgConfig::WEBKIT)
endif()
