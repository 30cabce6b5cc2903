# GStreamer's WebRTC library for the data-channel engine (src/rtc/).
#
# Debian ships its headers only in libgstreamer-plugins-bad1.0-dev, which
# depends on the whole OpenCV development stack (about 170 packages) that
# nothing here uses. So the build takes just the 13 headers of gst/webrtc/
# from that package (fetched with `apt-get download`, which checks the file
# against the archive's signed index; nothing is installed, no script runs),
# and only when the set has the digest it was reviewed at. The program links
# against libgstwebrtc-1.0.so.0 from the run-time package
# libgstreamer-plugins-bad1.0-0, which the data channels need anyway.
include(${CMAKE_CURRENT_LIST_DIR}/reviewed_files.cmake)
set(GST_WEBRTC_PACKAGE libgstreamer-plugins-bad1.0-dev)
set(GST_WEBRTC_HEADERS datachannel.h dtlstransport.h ice.h icestream.h icetransport.h
  rtcsessiondescription.h rtpreceiver.h rtpsender.h rtptransceiver.h sctptransport.h
  webrtc-enumtypes.h webrtc.h webrtc_fwd.h)
# sha256 of `sha256sum` over the headers in this order (GStreamer 1.22).
set(GST_WEBRTC_HEADERS_SHA256 4e524134938d47539ec19797340718201f221cd6f1f741380a15e528482e99bf)
set(GST_WEBRTC_DIR ${CMAKE_BINARY_DIR}/gst-webrtc)
set(GST_WEBRTC_HEADER_DIR ${GST_WEBRTC_DIR}/include/gst/webrtc)

# The digest `sha256sum *.h | sha256sum` gives in the header folder, or
# nothing when a header is missing.
function(gst_webrtc_headers_digest out)
  set(listing "")
  foreach(header ${GST_WEBRTC_HEADERS})
    if(NOT EXISTS ${GST_WEBRTC_HEADER_DIR}/${header})
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    file(SHA256 ${GST_WEBRTC_HEADER_DIR}/${header} digest)
    string(APPEND listing "${digest}  ${header}\n")
  endforeach()
  string(SHA256 digest "${listing}")
  set(${out} ${digest} PARENT_SCOPE)
endfunction()

function(fetch_gst_webrtc_headers)
  find_program(APT_GET_PROGRAM apt-get REQUIRED)
  find_program(DPKG_DEB_PROGRAM dpkg-deb REQUIRED)
  set(unpack ${GST_WEBRTC_DIR}/unpack)
  file(REMOVE_RECURSE ${unpack})
  file(MAKE_DIRECTORY ${unpack})
  message(STATUS "Fetching the gst/webrtc headers from the Debian package ${GST_WEBRTC_PACKAGE}")
  execute_process(
    COMMAND ${APT_GET_PROGRAM} download -q ${GST_WEBRTC_PACKAGE}
    WORKING_DIRECTORY ${unpack}
    RESULT_VARIABLE apt_status
    OUTPUT_QUIET
    ERROR_VARIABLE apt_errors)
  file(GLOB deb ${unpack}/*.deb)
  if(NOT apt_status EQUAL 0 OR NOT deb)
    message(FATAL_ERROR "apt-get download ${GST_WEBRTC_PACKAGE} failed (${apt_status}): ${apt_errors}\n"
      "The gst/webrtc headers come from that package: the Debian archive must be reachable once, "
      "with package lists that know it (apt-get update)")
  endif()
  execute_process(
    COMMAND ${DPKG_DEB_PROGRAM} -x ${deb} ${unpack}/tree
    RESULT_VARIABLE unpack_status)
  if(NOT unpack_status EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  file(MAKE_DIRECTORY ${GST_WEBRTC_HEADER_DIR})
  foreach(header ${GST_WEBRTC_HEADERS})
    set(from ${unpack}/tree/usr/include/gstreamer-1.0/gst/webrtc/${header})
    if(NOT EXISTS ${from})
      message(FATAL_ERROR "${deb} holds no gst/webrtc/${header}")
    endif()
    file(COPY_FILE ${from} ${GST_WEBRTC_HEADER_DIR}/${header})
  endforeach()
  file(REMOVE_RECURSE ${unpack})
endfunction()

require_reviewed_files("The gst/webrtc headers from ${GST_WEBRTC_PACKAGE}" ${GST_WEBRTC_HEADERS_SHA256}
  gst_webrtc_headers_digest fetch_gst_webrtc_headers ${GST_WEBRTC_HEADER_DIR})

# The run-time library by its soname: Debian's run-time package has no
# unversioned link name.
find_library(GST_WEBRTC_LIBRARY NAMES libgstwebrtc-1.0.so.0)
if(NOT GST_WEBRTC_LIBRARY)
  message(FATAL_ERROR "libgstwebrtc-1.0.so.0 not found (Debian package libgstreamer-plugins-bad1.0-0)")
endif()
pkg_check_modules(GST_WEBRTC_NEEDS REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-base-1.0 gstreamer-sdp-1.0)

add_library(gst_webrtc INTERFACE)
target_include_directories(gst_webrtc SYSTEM INTERFACE ${GST_WEBRTC_DIR}/include)
target_link_libraries(gst_webrtc INTERFACE ${GST_WEBRTC_LIBRARY} PkgConfig::GST_WEBRTC_NEEDS)
