# The WebView2 SDK's header WebView2.h, which the web view's Windows engine
# includes, from the NuGet package Microsoft.Web.WebView2. The package is
# fetched by the dotnet client with its own NuGet configuration (a restore of
# a project that only downloads it; nothing is built or run of it), and only
# WebView2.h is taken from it, only when its digest matches the one it was
# reviewed at. The engine finds the runtime by itself, so neither
# WebView2Loader.dll nor the static loader library is needed.
include(${CMAKE_CURRENT_LIST_DIR}/reviewed_files.cmake)
set(WEBVIEW2_PACKAGE Microsoft.Web.WebView2)
set(WEBVIEW2_VERSION 1.0.2903.40)
set(WEBVIEW2_HEADER_SHA256 8d298691104964129bd6bd8fc3119608607d794135752dc02217f72f7bddedb1)
set(WEBVIEW2_DIR ${CMAKE_BINARY_DIR}/webview2)
set(WEBVIEW2_HEADER ${WEBVIEW2_DIR}/include/WebView2.h)

function(fetch_webview2_header)
  find_program(DOTNET_PROGRAM dotnet)
  if(NOT DOTNET_PROGRAM)
    message(FATAL_ERROR "The Windows build takes WebView2.h from the NuGet package ${WEBVIEW2_PACKAGE} "
      "${WEBVIEW2_VERSION}, fetched with the dotnet client, and there is none on this machine")
  endif()
  set(restore ${WEBVIEW2_DIR}/restore)
  file(REMOVE_RECURSE ${restore})
  file(CONFIGURE OUTPUT ${restore}/fetch.proj CONTENT [[
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="@WEBVIEW2_PACKAGE@" Version="[@WEBVIEW2_VERSION@]" /></ItemGroup>
</Project>
]] @ONLY)
  message(STATUS "Fetching WebView2.h from the NuGet package ${WEBVIEW2_PACKAGE} ${WEBVIEW2_VERSION}")
  execute_process(
    COMMAND ${DOTNET_PROGRAM} restore fetch.proj --packages packages --nologo --verbosity quiet
    WORKING_DIRECTORY ${restore}
    RESULT_VARIABLE restore_status
    OUTPUT_VARIABLE restore_output
    ERROR_VARIABLE restore_output)
  string(TOLOWER ${WEBVIEW2_PACKAGE}/${WEBVIEW2_VERSION} package_dir)
  set(header ${restore}/packages/${package_dir}/build/native/include/WebView2.h)
  if(NOT restore_status EQUAL 0 OR NOT EXISTS ${header})
    message(FATAL_ERROR "dotnet restore of ${WEBVIEW2_PACKAGE} ${WEBVIEW2_VERSION} failed (${restore_status}): ${restore_output}")
  endif()
  file(COPY_FILE ${header} ${WEBVIEW2_HEADER})
  file(REMOVE_RECURSE ${restore})
endfunction()

file(MAKE_DIRECTORY ${WEBVIEW2_DIR}/include)
require_reviewed_files("WebView2.h from ${WEBVIEW2_PACKAGE} ${WEBVIEW2_VERSION}" ${WEBVIEW2_HEADER_SHA256}
  FILE fetch_webview2_header ${WEBVIEW2_HEADER})
# WebView2.h includes EventToken.h, which MinGW-w64 ships as eventtoken.h.
file(CONFIGURE OUTPUT ${WEBVIEW2_DIR}/include/EventToken.h CONTENT "#include <eventtoken.h>\n")
target_include_directories(webview SYSTEM INTERFACE ${WEBVIEW2_DIR}/include)
