# The host's tests that hold for Windows too, and the Windows ones, in one
# program of the Windows build (host_tests.exe), which the Linux build's
# tests run under Wine (tests/windows/CMakeLists.txt). GoogleTest is built
# from Debian's sources with the cross compiler.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian package googletest)")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
find_package(ZLIB REQUIRED)  # the textures test's PNG reading (Debian package libz-mingw-w64-dev)

set(PORTABLE_HOST_TESTS asset_server asset_tree byte_ranges call_json command_line content_type pictures startup textures
  url_path world_store)
list(TRANSFORM PORTABLE_HOST_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/host/)
list(TRANSFORM PORTABLE_HOST_TESTS APPEND _test.cpp)
file(GLOB WINDOWS_HOST_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/windows/*_test.cpp)
add_executable(host_tests ${PORTABLE_HOST_TESTS} ${WINDOWS_HOST_TESTS})
target_include_directories(host_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/host)
target_link_libraries(host_tests PRIVATE sfhost gtest gtest_main ZLIB::ZLIB)
target_compile_definitions(host_tests PRIVATE SOURCE_DIR="${CMAKE_SOURCE_DIR}" BINARY_DIR="${CMAKE_BINARY_DIR}")

# A runtime that is found but fails to start, laid out as an installed one:
# VERSION/EBWebView/x64/EmbeddedBrowserWebView.dll (tests/windows/no_runtime.test.mjs).
add_library(failing_runtime SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/failing_runtime.cpp)
set_target_properties(failing_runtime PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/failing-runtime/120.0.2210.91/EBWebView/x64)
target_link_options(failing_runtime PRIVATE -static)
