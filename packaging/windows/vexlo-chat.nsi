; The Windows installer of Vexlo Chat (NSIS 3, 64-bit, Unicode). packaging/windows/make-installer.sh
; builds it with makensis, giving VERSION (from debian/changelog), BIN (the folder of the .exe
; files), SOURCE (the project's folder), README (the short README for Windows) and OUTFILE.
;
; It installs the two windows and the two terminal programs into "Program Files\Vexlo Chat",
; adds the Start menu folder "Vexlo Chat" with a shortcut to each window (named as the desktop
; entries name them, in Japanese on a Japanese Windows), registers the uninstaller under Add or
; Remove Programs and lets the servers take connections on TCP 47624 from private networks
; through two inbound Windows Firewall rules. /S installs and uninstalls without a question.
; The uninstaller removes every file, shortcut, registry key and firewall rule the installer
; made; the debug logs in %LOCALAPPDATA%\Vexlo\ are the user's and stay.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!include "x64.nsh"

!define PRODUCT "Vexlo Chat"
!define PUBLISHER "The Vexlo Chat developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VexloChat"
!define PORT 47624

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
Icon "${SOURCE}\packaging\icons\vexlo-chat.ico"
UninstallIcon "${SOURCE}\packaging\icons\vexlo-chat.ico"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (c) 2026 ${PUBLISHER}. MIT License."

LoadLanguageFile "${NSISDIR}\Contrib\Language files\English.nlf"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\Japanese.nlf"

; The shortcuts' names and comments, as in packaging/vexlo-chat*.desktop.
LangString ClientName ${LANG_ENGLISH} "Vexlo Chat Client"
LangString ClientName ${LANG_JAPANESE} "Vexlo チャット クライアント"
LangString ClientComment ${LANG_ENGLISH} "Join a chat session on the local network and chat"
LangString ClientComment ${LANG_JAPANESE} "LAN のチャットに参加して発言します"
LangString ServerName ${LANG_ENGLISH} "Vexlo Chat Server"
LangString ServerName ${LANG_JAPANESE} "Vexlo チャット サーバー"
LangString ServerComment ${LANG_ENGLISH} "Host a chat session for eight players on the local network"
LangString ServerComment ${LANG_JAPANESE} "8 人までの LAN チャットを開きます"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!macro FirewallRule name program
  ; netsh prints what it did; a system without Windows Firewall just fails here.
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${name}" dir=in action=allow program="$INSTDIR\${program}" protocol=TCP localport=${PORT} profile=private'
  Pop $0
  DetailPrint "firewall rule ${name}: $0"
!macroend

!macro RemoveFirewallRule name
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${name}"'
  Pop $0
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Vexlo Chat"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN}\chatclient.exe"
  File "${BIN}\chatserver.exe"
  File "${BIN}\chatserverd.exe"
  File "${BIN}\chatcli.exe"
  File "/oname=LICENSE.txt" "${SOURCE}\LICENSE"
  File "/oname=README.txt" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(ClientName).lnk" "$INSTDIR\chatclient.exe" "" \
    "$INSTDIR\chatclient.exe" 0 SW_SHOWNORMAL "" "$(ClientComment)"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(ServerName).lnk" "$INSTDIR\chatserver.exe" "" \
    "$INSTDIR\chatserver.exe" 0 SW_SHOWNORMAL "" "$(ServerComment)"

  !insertmacro FirewallRule "Vexlo Chat server window" "chatserver.exe"
  !insertmacro FirewallRule "Vexlo Chat server (chatserverd)" "chatserverd.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\chatclient.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size Add or Remove Programs shows, in KiB.
  SectionGetSize 0 $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  !insertmacro RemoveFirewallRule "Vexlo Chat server window"
  !insertmacro RemoveFirewallRule "Vexlo Chat server (chatserverd)"
  ; Both languages' names: the uninstaller may run in another language than the installer did.
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo Chat Client.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo Chat Server.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo チャット クライアント.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo チャット サーバー.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\chatclient.exe"
  Delete "$INSTDIR\chatserver.exe"
  Delete "$INSTDIR\chatserverd.exe"
  Delete "$INSTDIR\chatcli.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  ; A program started from here by an administrator may have left its log beside it.
  Delete "$INSTDIR\Vexlo.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
