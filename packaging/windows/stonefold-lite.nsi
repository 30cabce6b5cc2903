; The Windows installer of Stonefold Lite (NSIS 3, built on Debian by
; cmake/windows_package.cmake, which defines VERSION, BIN_DIR, RES_DIR and
; OUT_FILE). Installs for every user into Program Files, with a Start-menu
; entry and an uninstaller listed in Apps & Features. Uninstalling removes
; the program and leaves the players' saves in their AppData folders.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true

!include "LogicLib.nsh"
!include "x64.nsh"

!define APP_NAME "Stonefold Lite"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\StonefoldLite"
; The WebView2 runtime's registration (its stable channel's product code).
!define WEBVIEW2_KEY "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_URL "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${APP_NAME}"
Icon "${RES_DIR}\icon.ico"
UninstallIcon "${RES_DIR}\icon.ico"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP_NAME} installer"
VIAddVersionKey "LegalCopyright" "Stonefold Lite contributors"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Whether the WebView2 runtime is installed, for the machine or this user.
Function WebView2Present
  Push $0
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_KEY}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "SOFTWARE\${WEBVIEW2_KEY}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
  Exch $0
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Stonefold Lite"
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\stonefold-lite.exe"
  File "${BIN_DIR}\stonefold-serve.exe"
  File "/oname=README.txt" "${BIN_DIR}\README.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\stonefold-lite.exe" "" "$INSTDIR\stonefold-lite.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Stonefold Lite contributors"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\stonefold-lite.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

  Call WebView2Present
  Pop $0
  ${If} $0 == ""
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed; get it from ${WEBVIEW2_URL}"
    MessageBox MB_OK|MB_ICONINFORMATION "Stonefold Lite potrzebuje środowiska Microsoft Edge WebView2 Runtime, którego nie ma na tym komputerze. Pobierz je ze strony ${WEBVIEW2_URL} („Evergreen Bootstrapper”).$\r$\n$\r$\nStonefold Lite needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer. Get it from ${WEBVIEW2_URL} (“Evergreen Bootstrapper”)." /SD IDOK
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; Only what the installer laid down goes; the players' saves stay in their
; AppData\Roaming\StonefoldLite folders.
Section "Uninstall"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$INSTDIR\stonefold-lite.exe"
  Delete "$INSTDIR\stonefold-serve.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
