# Every file under web/ is laid into the program at build time, together with
# the page, built from its modules in page/, and offline copies of the two
# page libraries from node_modules. Nothing is read from disk at run time.
if(CMAKE_CROSSCOMPILING)  # the Windows build: the tool runs on the build machine
  build_machine_tool(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
  set(EMBED_ASSETS ${embed_assets_PROGRAM})
else()
  add_executable(embed_assets tools/embed_assets.cpp)
  set(EMBED_ASSETS embed_assets)
endif()

# The page is one document holding its script; its source is split into the
# modules page/*.js, which esbuild bundles from the entries the document's
# script tags name (the page's script and its workers').
find_program(NODE_PROGRAM node REQUIRED)
file(GLOB PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/*)
set(PAGE_HTML ${CMAKE_BINARY_DIR}/generated/index.html)
add_custom_command(
  OUTPUT ${PAGE_HTML}
  COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/tools/build_page.mjs ${CMAKE_SOURCE_DIR}/page/index.html ${PAGE_HTML}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/build_page.mjs ${PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Building the page from page/"
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  VERBATIM)

set(THREE_JS ${CMAKE_SOURCE_DIR}/node_modules/three/build/three.min.js)
set(PEERJS_JS ${CMAKE_SOURCE_DIR}/node_modules/peerjs/dist/peerjs.min.js)
foreach(lib ${THREE_JS} ${PEERJS_JS})
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "${lib} not found: run 'npm ci --ignore-scripts' (make does it for you)")
  endif()
endforeach()

file(GLOB_RECURSE WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/assets.cpp)
add_custom_command(
  OUTPUT ${ASSETS_CPP}
  COMMAND ${EMBED_ASSETS} ${ASSETS_CPP} ${CMAKE_SOURCE_DIR}/web
          index.html=${PAGE_HTML}
          vendor/three@0.149.0/three.min.js=${THREE_JS}
          vendor/peerjs@1.5.2/peerjs.min.js=${PEERJS_JS}
  DEPENDS ${EMBED_ASSETS} ${WEB_FILES} ${PAGE_HTML} ${THREE_JS} ${PEERJS_JS}
  COMMENT "Embedding the asset tree"
  VERBATIM)

add_library(sfassets STATIC ${ASSETS_CPP})
target_include_directories(sfassets PUBLIC ${CMAKE_SOURCE_DIR}/src)
