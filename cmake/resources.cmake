# Textures, application icon and Windows resources.

set(RES_DIR ${CMAKE_SOURCE_DIR}/res)
set(ICON_SIZES 16 24 32 48 64 128 256)
set(APP_ID stonefold-lite)  # desktop entry and icon name

# The texture and icon generator. Its output is committed, so a normal build
# does not need it; `cmake --build BUILD --target textures` writes the files
# again (byte-identical unless the generator changed).
if(NOT WIN32)
  find_package(PNG REQUIRED)
  add_executable(texgen EXCLUDE_FROM_ALL tools/texgen.cpp)
  target_link_libraries(texgen PRIVATE PNG::PNG)
  add_custom_target(textures
    COMMAND texgen ${CMAKE_SOURCE_DIR}/web/textures ${RES_DIR}
    COMMENT "Writing web/textures/*.png and res/icon-*.png"
    VERBATIM)
endif()

# Windows resource script: the icon group's entries carry each image's size,
# so the script is filled in from the icon files (and redone when they change).
set(ICON_FILES)
foreach(size ${ICON_SIZES})
  list(APPEND ICON_FILES ${RES_DIR}/icon-${size}.png)
  file(SIZE ${RES_DIR}/icon-${size}.png ICON${size}_BYTES)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ICON_FILES})
set(RESOURCE_SCRIPT ${CMAKE_BINARY_DIR}/res/stonefold-lite.rc)
set(RESOURCE_INPUTS ${RESOURCE_SCRIPT} ${ICON_FILES} ${RES_DIR}/stonefold-lite.manifest)
configure_file(${RES_DIR}/stonefold-lite.rc.in ${RESOURCE_SCRIPT} @ONLY)

if(WIN32)
  enable_language(RC)
endif()

# The Windows programs: the same resources compiled into both, the game in
# the graphical subsystem (no console opens), the serve tool a console
# program. The web view runs on WebView2 (cmake/webview2.cmake).
function(stonefold_windows_program)
  foreach(program stonefold-lite stonefold-serve)
    target_sources(${program} PRIVATE ${RESOURCE_SCRIPT})
    set_source_files_properties(${RESOURCE_SCRIPT} PROPERTIES OBJECT_DEPENDS "${ICON_FILES};${RES_DIR}/stonefold-lite.manifest")
  endforeach()
  set_target_properties(stonefold-lite PROPERTIES WIN32_EXECUTABLE ON)
endfunction()

# Builds a small Windows program holding only the compiled resources, with
# Debian's MinGW-w64 tools, so that tests can read the resources back with a
# tool that did not write them (wrestool).
function(stonefold_resource_probe)
  find_program(MINGW_WINDRES x86_64-w64-mingw32-windres)
  find_program(MINGW_GCC x86_64-w64-mingw32-gcc)
  set(dir ${CMAKE_BINARY_DIR}/res)
  set(probe ${dir}/resource-probe.exe)
  target_compile_definitions(host_tests PRIVATE RESOURCE_PROBE="${probe}" RES_DIR="${RES_DIR}"
    BUILD_DIR="${CMAKE_BINARY_DIR}" CMAKE_PROGRAM="${CMAKE_COMMAND}")
  if(NOT MINGW_WINDRES OR NOT MINGW_GCC)
    message(WARNING "MinGW-w64 not found: the Windows resources are not compiled and their tests fail "
      "(Debian packages binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64)")
    return()
  endif()
  file(CONFIGURE OUTPUT ${dir}/probe.c CONTENT "int main(void) { return 0; }\n")
  add_custom_command(OUTPUT ${dir}/resources.o
    COMMAND ${MINGW_WINDRES} ${RESOURCE_SCRIPT} -O coff -o ${dir}/resources.o
    DEPENDS ${RESOURCE_INPUTS}
    COMMENT "Compiling the Windows resources"
    VERBATIM)
  add_custom_command(OUTPUT ${probe}
    COMMAND ${MINGW_GCC} -mwindows -o ${probe} ${dir}/probe.c ${dir}/resources.o
    DEPENDS ${dir}/probe.c ${dir}/resources.o
    COMMENT "Linking a Windows program with the resources"
    VERBATIM)
  add_custom_target(resource_probe ALL DEPENDS ${probe})
  add_dependencies(host_tests resource_probe)
endfunction()

# Run once the program targets and the tests exist.
function(stonefold_resource_targets)
  if(WIN32)
    stonefold_windows_program()
  elseif(TARGET host_tests)
    stonefold_resource_probe()
  endif()
endfunction()
cmake_language(DEFER CALL stonefold_resource_targets)
