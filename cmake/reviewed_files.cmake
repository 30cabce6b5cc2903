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
