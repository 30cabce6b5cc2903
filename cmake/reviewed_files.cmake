include_guard(GLOBAL)
# Files the build takes from other packages are used only when they are the
# ones reviewed. require_reviewed_files(WHAT DIGEST DIGEST_FUNCTION
# FETCH_FUNCTION PLACE): DIGEST_FUNCTION(out) answers the digest of the files
# in place (empty when they are missing); when it differs from DIGEST,
# FETCH_FUNCTION() fetches them again, and when they still differ, PLACE is
# removed and configuring stops.
function(require_reviewed_files what expected digest_function fetch_function place)
  cmake_language(CALL ${digest_function} actual)
  if(actual STREQUAL expected)
    return()
  endif()
  cmake_language(CALL ${fetch_function})
  cmake_language(CALL ${digest_function} actual)
  if(NOT actual STREQUAL expected)
    file(REMOVE_RECURSE ${place})
    message(FATAL_ERROR "${what}: the digest is not the reviewed one: expected ${expected}, got ${actual}")
  endif()
endfunction()

# fetch_npm_files(PACKAGE DEST FILE...): unpacks the files FILE (paths in the
# package, without the tarball's leading "package/") of the npm package
# PACKAGE ("name@version") into the folder DEST, each under its own name.
# The tarball comes from `npm pack`: nothing is installed and no script runs.
function(fetch_npm_files package dest)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(unpack ${dest}/unpack)
  file(REMOVE_RECURSE ${unpack})
  file(MAKE_DIRECTORY ${unpack})
  message(STATUS "Fetching ${ARGN} from the npm package ${package}")
  execute_process(
    COMMAND ${NPM_PROGRAM} pack ${package} --ignore-scripts --prefer-offline --silent --pack-destination ${unpack}
    WORKING_DIRECTORY ${unpack}
    RESULT_VARIABLE npm_status
    OUTPUT_VARIABLE tarball
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT npm_status EQUAL 0 OR NOT EXISTS ${unpack}/${tarball})
    message(FATAL_ERROR "npm pack ${package} failed (${npm_status}): the npm registry must be reachable once to fetch ${ARGN}")
  endif()
  list(TRANSFORM ARGN PREPEND package/ OUTPUT_VARIABLE members)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} ${members}
    WORKING_DIRECTORY ${unpack}
    RESULT_VARIABLE tar_status)
  if(NOT tar_status EQUAL 0)
    message(FATAL_ERROR "${tarball} lacks one of ${members}")
  endif()
  foreach(member ${members})
    get_filename_component(name ${member} NAME)
    file(COPY_FILE ${unpack}/${member} ${dest}/${name})
  endforeach()
  file(REMOVE_RECURSE ${unpack})
endfunction()
