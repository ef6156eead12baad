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
;
; For all users (the default, which needs administrator rights) or for the user alone: the
; choice page, or /AllUsers or /CurrentUser on the command line. Installed for the user alone,
; it goes to %LOCALAPPDATA%\Programs\Vexlo Chat, the shortcuts to the user's Start menu and the
; uninstall entry to HKEY_CURRENT_USER, and no firewall rule is added: Windows asks the user the
; first time a server listens. A user without administrator rights gets the install of their
; own; /AllUsers without those rights ends with exit status 2.
;
; Running copies of the programs are found by the mutex Global\VexloChat.<program> each holds
; (win32/RunForm.h, terminal/windows/StopRequests.cpp) before a file is replaced or removed. The
; windows are closed as their close box closes them, the terminal programs by setting the event
; Global\VexloChat.<program>.stop they wait for, so that every one leaves its session and writes
; its log; the interactive installer asks first. A copy that is still running after that, or a
; file that cannot be replaced or removed, ends the installer or uninstaller with exit status 2
; and nothing of the entry changed, the reason in its log: %TEMP%\VexloChat-install.log or
; %TEMP%\VexloChat-uninstall.log (the uninstaller's status is its own when it runs as
; `uninstall.exe /S _?=<its folder>`; otherwise a copy of it runs and the first returns at once).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
; An administrator is asked to elevate, as the install for all users needs; a standard user runs
; it without, for the install of their own.
RequestExecutionLevel highest

!include "x64.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"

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
LangString RunningQuestion ${LANG_ENGLISH} "These Vexlo Chat programs are running. Close them now? Their sessions end."
LangString RunningQuestion ${LANG_JAPANESE} "次の Vexlo チャットのプログラムが動いています。閉じますか? そのセッションは終わります。"
LangString StillRunning ${LANG_ENGLISH} "These Vexlo Chat programs are still running. Close them and choose Retry."
LangString StillRunning ${LANG_JAPANESE} "次の Vexlo チャットのプログラムがまだ動いています。閉じてから再試行を選んでください。"
LangString ModeQuestion ${LANG_ENGLISH} "Install Vexlo Chat for everyone on this computer, or for you alone?"
LangString ModeQuestion ${LANG_JAPANESE} "Vexlo チャットをこのコンピューターの全員のためにインストールしますか、あなただけのためにしますか?"
LangString ModeAllUsers ${LANG_ENGLISH} "For all users (needs administrator rights)"
LangString ModeAllUsers ${LANG_JAPANESE} "すべてのユーザー (管理者の権限が必要です)"
LangString ModeCurrentUser ${LANG_ENGLISH} "For me only"
LangString ModeCurrentUser ${LANG_JAPANESE} "自分だけ"
LangString AllUsersNeedsAdmin ${LANG_ENGLISH} "The install for all users needs administrator rights."
LangString AllUsersNeedsAdmin ${LANG_JAPANESE} "すべてのユーザーへのインストールには管理者の権限が必要です。"
LangString CannotRemove ${LANG_ENGLISH} "This file is in use and cannot be replaced or removed:"
LangString CannotRemove ${LANG_JAPANESE} "次のファイルは使用中のため置き換えも削除もできません:"

Page custom InstallModePage InstallModePageLeave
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

!define WM_CLOSE_MESSAGE 0x10

Var LogFile
; 1 for the install for all users, 0 for the user's own.
Var AllUsers
Var ModeChosen
Var AllUsersButton
Var CurrentUserButton

; The shortcuts' folder and the uninstall entry's hive (SHCTX) of the install mode.
!macro UseInstallMode
  ${If} $AllUsers = 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

; Adds " program.exe" to $0 while a copy of it runs.
!macro NoteRunning un program
  Push ${program}
  Call ${un}IsRunning
  Pop $1
  ${If} $1 = 1
    StrCpy $0 "$0 ${program}.exe"
  ${EndIf}
!macroend

; WM_CLOSE to every top-level window of the class, as its close box sends it.
!macro CloseWindows class
  StrCpy $0 0
  ${Do}
    FindWindow $0 "${class}" "" 0 $0
    ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE_MESSAGE}, p 0, p 0)'
  ${Loop}
!macroend

; The installer's and the uninstaller's common functions, once for each (un is "" or "un.").
!macro ProgramFunctions un
; A line in the details and in the log file.
Function ${un}Log
  Exch $0
  Push $1
  Push $2
  DetailPrint "$0"
  FileOpen $1 "$LogFile" a
  ${If} $1 != ""
    FileSeek $1 0 END $2
    ; UTF-16 with its byte order mark, as the system's editors read it.
    ${IfThen} $2 = 0 ${|} FileWriteWord $1 0xFEFF ${|}
    FileWriteUTF16LE $1 "$0$\r$\n"
    FileClose $1
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Whether a copy of the program (its name on the stack) runs: 1 or 0 on the stack. Another
; user's copy, whose mutex this one may not open, counts as running.
Function ${un}IsRunning
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\VexloChat.$0") p .r1 ?e'
  Pop $2
  ${If} $1 <> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${ElseIf} $2 = 5
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; The names of the programs running, separated by spaces, on the stack (empty when none).
Function ${un}RunningPrograms
  Push $0
  Push $1
  StrCpy $0 ""
  !insertmacro NoteRunning "${un}" chatclient
  !insertmacro NoteRunning "${un}" chatserver
  !insertmacro NoteRunning "${un}" chatserverd
  !insertmacro NoteRunning "${un}" chatcli
  Pop $1
  Exch $0
FunctionEnd

; Asks every running copy of the clients to close, then (once they have gone, or after 10 s)
; the servers, so that the players leave before their session closes: WM_CLOSE to each window,
; the stop event to the terminal programs. The events' handles are kept in $R1 and $R2 until
; ResetStopEvents.
Function ${un}AskToClose
  Push $0
  Push $1
  Push $2
  !insertmacro CloseWindows VexloChatClientForm
  ; EVENT_MODIFY_STATE
  System::Call 'kernel32::OpenEventW(i 2, i 0, w "Global\VexloChat.chatcli.stop") p .R2'
  ${If} $R2 <> 0
    System::Call 'kernel32::SetEvent(p R2)'
  ${EndIf}
  ${For} $2 1 100
    StrCpy $0 ""
    !insertmacro NoteRunning "${un}" chatclient
    !insertmacro NoteRunning "${un}" chatcli
    ${IfThen} $0 == "" ${|} ${ExitFor} ${|}
    Sleep 100
  ${Next}
  !insertmacro CloseWindows VexloChatServerForm
  System::Call 'kernel32::OpenEventW(i 2, i 0, w "Global\VexloChat.chatserverd.stop") p .R1'
  ${If} $R1 <> 0
    System::Call 'kernel32::SetEvent(p R1)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; A copy started after the programs were closed runs on.
Function ${un}ResetStopEvents
  ${If} $R1 <> 0
    System::Call 'kernel32::ResetEvent(p R1)'
    System::Call 'kernel32::CloseHandle(p R1)'
  ${EndIf}
  ${If} $R2 <> 0
    System::Call 'kernel32::ResetEvent(p R2)'
    System::Call 'kernel32::CloseHandle(p R2)'
  ${EndIf}
  StrCpy $R1 0
  StrCpy $R2 0
FunctionEnd

; Closes the running programs, asking first unless silent, and waits up to 15 s more for them to
; end.
; Ends the installer or uninstaller with exit status 2 when they do not, or when the user would
; rather keep them.
Function ${un}CloseRunningPrograms
  Push $0
  Push $1
  StrCpy $R1 0
  StrCpy $R2 0
  ${Do}
    Call ${un}RunningPrograms
    Pop $0
    ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
    Push "running:$0"
    Call ${un}Log
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(RunningQuestion)$\n$\n$0" /SD IDOK IDOK close
      Push "the running programs were kept open:$0"
      Call ${un}Log
      SetErrorLevel 2
      Quit
    close:
    Call ${un}AskToClose
    ${For} $1 1 150
      Call ${un}RunningPrograms
      Pop $0
      ${IfThen} $0 == "" ${|} ${ExitFor} ${|}
      Sleep 100
    ${Next}
    Call ${un}ResetStopEvents
    ${If} $0 == ""
      Push "closed the running programs"
      Call ${un}Log
      ${ExitDo}
    ${EndIf}
    Push "still running after 15 s:$0"
    Call ${un}Log
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$(StillRunning)$\n$\n$0" /SD IDCANCEL IDRETRY again
      SetErrorLevel 2
      Quit
    again:
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; Deletes the file (its path on the stack), trying again for up to 5 s while the system still
; holds it after its program ended: 1 on the stack when it is gone (or was never there), else 0.
Function ${un}DeleteFile
  Exch $0
  Push $1
  ${For} $1 1 50
    ClearErrors
    Delete "$0"
    ${IfNot} ${Errors}
    ${AndIfNot} ${FileExists} "$0"
      ${ExitFor}
    ${EndIf}
    Sleep 100
  ${Next}
  ${If} ${FileExists} "$0"
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro ProgramFunctions ""
!insertmacro ProgramFunctions "un."

; Removes the file or ends with exit status 2, the reason in the log.
!macro RemoveOrFail un path
  Push "${path}"
  Call ${un}DeleteFile
  Pop $0
  ${If} $0 = 0
    Push "cannot remove ${path}: it is in use"
    Call ${un}Log
    MessageBox MB_OK|MB_ICONSTOP "$(CannotRemove)$\n$\n${path}" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

; The folder for the mode unless one was given (/D= or the directory page).
Function SetInstallMode
  ${If} $AllUsers = 1
    ${If} $INSTDIR == "$LOCALAPPDATA\Programs\${PRODUCT}"
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${EndIf}
  ${Else}
    ${If} $INSTDIR == "$PROGRAMFILES64\${PRODUCT}"
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}
  !insertmacro UseInstallMode
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs a 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  StrCpy $LogFile "$TEMP\VexloChat-install.log"
  UserInfo::GetAccountType
  Pop $0
  StrCpy $AllUsers 0
  ${IfThen} $0 == "Admin" ${|} StrCpy $AllUsers 1 ${|}
  StrCpy $ModeChosen 0
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/CurrentUser" $2
  ${IfNot} ${Errors}
    StrCpy $AllUsers 0
    StrCpy $ModeChosen 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $1 "/AllUsers" $2
  ${IfNot} ${Errors}
    StrCpy $ModeChosen 1
    ${If} $0 != "Admin"
      Push "the install for all users needs administrator rights"
      Call Log
      MessageBox MB_OK|MB_ICONSTOP "$(AllUsersNeedsAdmin)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
  ${EndIf}
  Call SetInstallMode
FunctionEnd

; For all users or for the user alone, unless the command line said which.
Function InstallModePage
  ${IfThen} $ModeChosen = 1 ${|} Abort ${|}
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "$(ModeQuestion)"
  Pop $0
  ${NSD_CreateRadioButton} 10u 30u 100% 12u "$(ModeAllUsers)"
  Pop $AllUsersButton
  ${NSD_CreateRadioButton} 10u 46u 100% 12u "$(ModeCurrentUser)"
  Pop $CurrentUserButton
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    EnableWindow $AllUsersButton 0
  ${EndIf}
  ${If} $AllUsers = 1
    ${NSD_Check} $AllUsersButton
  ${Else}
    ${NSD_Check} $CurrentUserButton
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function InstallModePageLeave
  ${NSD_GetState} $AllUsersButton $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call SetInstallMode
FunctionEnd

Function un.onInit
  SetRegView 64
  StrCpy $LogFile "$TEMP\VexloChat-uninstall.log"
  ; The mode is that of the entry naming this folder: the user's own, or else all users'.
  StrCpy $AllUsers 1
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $1 != $INSTDIR
    ${If} $0 == $INSTDIR
    ${OrIf} $1 == ""
      StrCpy $AllUsers 0
    ${EndIf}
  ${EndIf}
  !insertmacro UseInstallMode
FunctionEnd

Section "Vexlo Chat"
  !insertmacro UseInstallMode
  ${If} $AllUsers = 1
    Push "installing ${PRODUCT} ${VERSION} for all users into $INSTDIR"
  ${Else}
    Push "installing ${PRODUCT} ${VERSION} for the current user into $INSTDIR"
  ${EndIf}
  Call Log
  Call CloseRunningPrograms
  ; An upgrade: the old programs go first, so that none is left in place of its new version.
  !insertmacro RemoveOrFail "" "$INSTDIR\chatclient.exe"
  !insertmacro RemoveOrFail "" "$INSTDIR\chatserver.exe"
  !insertmacro RemoveOrFail "" "$INSTDIR\chatserverd.exe"
  !insertmacro RemoveOrFail "" "$INSTDIR\chatcli.exe"
  SetOutPath "$INSTDIR"
  ClearErrors
  File "${BIN}\chatclient.exe"
  File "${BIN}\chatserver.exe"
  File "${BIN}\chatserverd.exe"
  File "${BIN}\chatcli.exe"
  File "/oname=LICENSE.txt" "${SOURCE}\LICENSE"
  File "/oname=README.txt" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    Push "a file could not be written into $INSTDIR"
    Call Log
    SetErrorLevel 2
    Quit
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(ClientName).lnk" "$INSTDIR\chatclient.exe" "" \
    "$INSTDIR\chatclient.exe" 0 SW_SHOWNORMAL "" "$(ClientComment)"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\$(ServerName).lnk" "$INSTDIR\chatserver.exe" "" \
    "$INSTDIR\chatserver.exe" 0 SW_SHOWNORMAL "" "$(ServerComment)"

  ${If} $AllUsers = 1
    !insertmacro FirewallRule "Vexlo Chat server window" "chatserver.exe"
    !insertmacro FirewallRule "Vexlo Chat server (chatserverd)" "chatserverd.exe"
  ${EndIf}

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\chatclient.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ; The size Add or Remove Programs shows, in KiB.
  SectionGetSize 0 $0
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
  Push "installed"
  Call Log
SectionEnd

Section "Uninstall"
  !insertmacro UseInstallMode
  Push "uninstalling ${PRODUCT} from $INSTDIR"
  Call un.Log
  Call un.CloseRunningPrograms
  ; The programs first: while one cannot be removed, everything else stays, the entry in Add or
  ; Remove Programs included, and the uninstaller can run again.
  !insertmacro RemoveOrFail "un." "$INSTDIR\chatclient.exe"
  !insertmacro RemoveOrFail "un." "$INSTDIR\chatserver.exe"
  !insertmacro RemoveOrFail "un." "$INSTDIR\chatserverd.exe"
  !insertmacro RemoveOrFail "un." "$INSTDIR\chatcli.exe"
  ${If} $AllUsers = 1
    !insertmacro RemoveFirewallRule "Vexlo Chat server window"
    !insertmacro RemoveFirewallRule "Vexlo Chat server (chatserverd)"
  ${EndIf}
  ; Both languages' names: the uninstaller may run in another language than the installer did.
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo Chat Client.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo Chat Server.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo チャット クライアント.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vexlo チャット サーバー.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  ; A program started from here by an administrator may have left its log beside it.
  Delete "$INSTDIR\Vexlo.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  Push "uninstalled"
  Call un.Log
SectionEnd
