# What the Windows build (cmake/mingw-w64.cmake) needs besides the sources.
include_guard(GLOBAL)

# Windows 7 and later, as the manifest says; x86-64 objects of the asset
# server hold more sections than the default object format allows.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX
  # localtime_r and gmtime_r, as on POSIX systems
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_compile_options(-Wa,-mbig-obj)
add_link_options($<$<CONFIG:Release>:-s>)  # no symbols in the programs handed out

# The header-only libraries are Debian's own (Boost, nlohmann/json): the
# cross compiler sees just their folders, not the rest of /usr/include.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} not found (Debian packages libboost-dev nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${HOST_HEADERS})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${HOST_HEADERS})

# The build's own tools run here, on the build machine: built with its own
# compiler (they need only the C++ library).
find_program(BUILD_MACHINE_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
function(build_machine_tool name source)
  set(program ${CMAKE_BINARY_DIR}/build-machine/${name})
  set(${name}_PROGRAM ${program} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  if(EXISTS ${program} AND NOT ${source} IS_NEWER_THAN ${program})
    return()
  endif()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/build-machine)
  execute_process(COMMAND ${BUILD_MACHINE_CXX} -std=c++20 -O2 -o ${program} ${source}
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "building ${source} for the build machine failed: ${errors}")
  endif()
endfunction()
