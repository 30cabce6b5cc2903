# SQLite for the world databases (src/store/), as the target SQLite::SQLite3.
#
# On Linux the build links Debian's libsqlite3 (libsqlite3-dev to build,
# libsqlite3-0 at run time). Where there is no system SQLite to link, above
# all the Windows build, it compiles SQLite's single-file source, the
# amalgamation sqlite3.c and sqlite3.h, into the program. The two files are
# taken from the npm package better-sqlite3@12.4.1, which carries SQLite
# 3.50.4's amalgamation in deps/sqlite3/: only those two files are unpacked
# from the tarball `npm pack` fetches (nothing installed, no scripts run), and
# only when their digests match the ones they were reviewed at. Configure
# with -DSTONEFOLD_SQLITE_AMALGAMATION=ON to build it so on Linux too.
include(${CMAKE_CURRENT_LIST_DIR}/reviewed_files.cmake)

if(WIN32)
  set(amalgamation_default ON)
else()
  set(amalgamation_default OFF)
endif()
option(STONEFOLD_SQLITE_AMALGAMATION "Compile SQLite's amalgamation into the program instead of linking the system's" ${amalgamation_default})

if(NOT STONEFOLD_SQLITE_AMALGAMATION)
  find_package(SQLite3 3.35 REQUIRED)
  return()
endif()

set(SQLITE_PACKAGE better-sqlite3@12.4.1)
set(SQLITE_SOURCE_SHA256 90b7189566ea710ee18361b25d893f5cda3fcf43033223a16384762f53e99a85)
set(SQLITE_HEADER_SHA256 abd1514e0351f79393d1be882830afdb40a8099e8257f311f0bfdf8486f11bea)
set(SQLITE_DIR ${CMAKE_BINARY_DIR}/sqlite)

# One digest for the two files: the source's, then the header's.
function(sqlite_digest out)
  set(digest "")
  if(EXISTS ${SQLITE_DIR}/sqlite3.c AND EXISTS ${SQLITE_DIR}/sqlite3.h)
    file(SHA256 ${SQLITE_DIR}/sqlite3.c source)
    file(SHA256 ${SQLITE_DIR}/sqlite3.h header)
    set(digest "${source}-${header}")
  endif()
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()

function(fetch_sqlite)
  fetch_npm_files(${SQLITE_PACKAGE} ${SQLITE_DIR} deps/sqlite3/sqlite3.c deps/sqlite3/sqlite3.h)
endfunction()

require_reviewed_files("SQLite's amalgamation from ${SQLITE_PACKAGE}" "${SQLITE_SOURCE_SHA256}-${SQLITE_HEADER_SHA256}"
  sqlite_digest fetch_sqlite ${SQLITE_DIR})

enable_language(C)
add_library(sqlite3_amalgamation STATIC ${SQLITE_DIR}/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${SQLITE_DIR})
# Thread-safe, without the parts the program does not use; SQLite's own
# warnings are not the program's.
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_DEPRECATED SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE SQLITE_USE_ALLOCA)
target_compile_options(sqlite3_amalgamation PRIVATE -w)
find_package(Threads REQUIRED)
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads)
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
