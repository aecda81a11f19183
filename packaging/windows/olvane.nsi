; Per-user installer for Olvane: no administrator rights, installs under %LOCALAPPDATA%\Programs\Olvane.
; packaging/windows/build.sh runs makensis with VERSION, STAGE, OUTFILE, ICON and FILELIST defined.
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!define APP_NAME "Olvane"
!define PUBLISHER "Morrowell"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Olvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The single-instance mutex of the running program.
!define INSTANCE_MUTEX "Local\Morrowell_Olvane_Listener"
!define SYNCHRONIZE 0x00100000

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Olvane"
BrandingText "${PUBLISHER} ${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION_NUMERIC}"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright Morrowell"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\olvane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Olvane now"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running copy holds its files open and its listeners on port 514: it must be closed first. A silent
; setup cannot ask, so it stops with an error instead.
!macro CLOSE_RUNNING_COPY un
Function ${un}CloseRunningCopy
check:
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${INSTANCE_MUTEX}") p .r0'
    StrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Olvane is running. Close Olvane, then choose Retry to go on." /SD IDCANCEL IDRETRY check
    SetErrorLevel 2
    Quit
done:
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_COPY ""
!insertmacro CLOSE_RUNNING_COPY "un."

Function .onInit
    SetShellVarContext current
    Call CloseRunningCopy
FunctionEnd

Function un.onInit
    SetShellVarContext current
    Call un.CloseRunningCopy
FunctionEnd

Section "Olvane"
    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Olvane.lnk" "$INSTDIR\olvane.exe" "" "$INSTDIR\olvane.exe" 0

    ; The entry in Settings > Apps.
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\olvane.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${ESTIMATED_SIZE_KB}
SectionEnd

; Removes exactly the files that were installed; the data folder %LOCALAPPDATA%\Morrowell\Olvane (history,
; settings with the protected password, log) is the user's and stays.
Section "Uninstall"
    !include "${FILELIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Olvane.lnk"
    ; "Start Olvane when I log in" writes this value; it must not outlive the program it starts.
    DeleteRegValue HKCU "${RUN_KEY}" "Olvane"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
