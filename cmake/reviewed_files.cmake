include_guard(GLOBAL)
# Files the build takes from other packages are used only when they are the
# ones reviewed. require_reviewed_files(WHAT DIGEST DIGEST_FUNCTION
# FETCH_FUNCTION PLACE): DIGEST_FUNCTION(out) answers the digest of the files
# in place (empty when they are missing), or FILE stands for the digest of
# PLACE, one file; when it differs from DIGEST,
# FETCH_FUNCTION() fetches them again, and when they still differ, PLACE is
# removed and configuring stops.
function(require_reviewed_files what expected digest_function fetch_function place)
  foreach(attempt fetch check)
    if(digest_function STREQUAL "FILE")
      reviewed_file_digest(actual ${place})
    else()
      cmake_language(CALL ${digest_function} actual)
    endif()
    if(actual STREQUAL expected)
      return()
    elseif(attempt STREQUAL "fetch")
      cmake_language(CALL ${fetch_function})
    endif()
  endforeach()
  file(REMOVE_RECURSE ${place})
  message(FATAL_ERROR "${what}: the digest is not the reviewed one: expected ${expected}, got ${actual}")
endfunction()

# The SHA-256 digest of file into out, "" when the file is missing.
function(reviewed_file_digest out file)
  set(digest "")
  if(EXISTS ${file})
    file(SHA256 ${file} digest)
  endif()
  set(${out} "${digest}" PARENT_SCOPE)
endfunction()
