; Installer for Olvane. By default per user: no administrator rights, installs under
; %LOCALAPPDATA%\Programs\Olvane. With /ALLUSERS (run as administrator): Program Files, the Olvane service
; (automatic start, restarted on failure), its event source, the "Olvane Operators" group and the firewall
; rules for port 514 (/REMOTEIP=addresses, default any).
; packaging/windows/build.sh runs makensis with VERSION, STAGE, OUTFILE, ICON and FILELIST defined.
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "nsDialogs.nsh"

!define APP_NAME "Olvane"
!define PUBLISHER "Morrowell"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Olvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The single-instance mutex of the running program.
!define INSTANCE_MUTEX "Local\Morrowell_Olvane_Listener"
!define SYNCHRONIZE 0x00100000
; The all-users mode.
!define SERVICE_NAME "Olvane"
!define SERVICE_DISPLAY_NAME "Olvane service"
!define OPERATORS_GROUP "Olvane Operators"
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Olvane"
!define FIREWALL_RULE "Olvane service"
; Exit codes besides NSIS's own (0 done, 1 cancelled, 2 a running copy): /ALLUSERS without administrator
; rights, and a step of the service's set-up that failed (the files are installed; the message says which).
!define EXIT_NOT_ADMINISTRATOR 3
!define EXIT_SERVICE_FAILED 4
; /REMOTEIP= with anything but addresses.
!define EXIT_BAD_REMOTE_IP 5

Var AllUsers
Var RemoteIp
Var RemoteIpField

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
Page custom RemoteIpPage RemoteIpPageLeave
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

; Addresses for netsh's remoteip: "any", or addresses, subnets and ranges separated by commas. Nothing else
; reaches its command line. $0 in: the text; $0 out: the text, or empty when it is not such a list.
Function CheckRemoteIp
    StrCmp $0 "" bad
    StrCpy $1 0
next:
    StrCpy $2 $0 1 $1
    StrCmp $2 "" done
    IntOp $1 $1 + 1
    ${If} $2 S>= "0"
    ${AndIf} $2 S<= "9"
        Goto next
    ${EndIf}
    ${If} $2 S>= "a"
    ${AndIf} $2 S<= "z"
        Goto next
    ${EndIf}
    ${If} $2 S>= "A"
    ${AndIf} $2 S<= "Z"
        Goto next
    ${EndIf}
    StrCmp $2 "." next
    StrCmp $2 ":" next
    StrCmp $2 "/" next
    StrCmp $2 "," next
    StrCmp $2 "-" next
bad:
    StrCpy $0 ""
done:
FunctionEnd

Function RemoteIpPage
    StrCmp $AllUsers 1 +2
    Abort
    !insertmacro MUI_HEADER_TEXT "Telephone system" "Which addresses may send to port 514?"
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 36u "Olvane accepts syslog records on UDP and TCP port 514. Enter the address of the telephone system (several separated by commas), or any."
    Pop $0
    ${NSD_CreateText} 0 40u 100% 12u "$RemoteIp"
    Pop $RemoteIpField
    ${NSD_CreateLabel} 0 60u 100% 36u "Warning: with any, every computer that can reach this one may send records to Olvane, among them false 911 calls."
    Pop $0
    nsDialogs::Show
FunctionEnd

Function RemoteIpPageLeave
    ${NSD_GetText} $RemoteIpField $0
    Call CheckRemoteIp
    ${If} $0 == ""
        MessageBox MB_OK|MB_ICONEXCLAMATION "Enter any, or addresses such as 192.0.2.10 or 192.0.2.0/24, separated by commas."
        Abort
    ${EndIf}
    StrCpy $RemoteIp $0
FunctionEnd

; The service stopped before its files are replaced; waits up to 60 s for it to say so.
!macro STOP_SERVICE un
Function ${un}StopService
    nsExec::ExecToStack 'sc.exe query "${SERVICE_NAME}"'
    Pop $0
    Pop $1
    StrCmp $0 0 0 done
    nsExec::ExecToStack 'sc.exe stop "${SERVICE_NAME}"'
    Pop $0
    Pop $1
    StrCpy $2 0
wait:
    nsExec::Exec 'cmd.exe /c sc.exe query "${SERVICE_NAME}" | find "STOPPED"'
    Pop $0
    StrCmp $0 0 done
    IntOp $2 $2 + 1
    IntCmp $2 120 done
    Sleep 500
    Goto wait
done:
FunctionEnd
!macroend

Function .onInit
    StrCpy $AllUsers 0
    StrCpy $RemoteIp "any"
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/ALLUSERS" $R1
    IfErrors per_user
    StrCpy $AllUsers 1
    ClearErrors
    ${GetOptions} $R0 "/REMOTEIP=" $R1
    IfErrors remote_ip_done
    StrCpy $0 $R1
    Call CheckRemoteIp
    ${If} $0 == ""
        MessageBox MB_OK|MB_ICONSTOP "/REMOTEIP= takes any, or addresses, subnets and ranges separated by commas." /SD IDOK
        SetErrorLevel ${EXIT_BAD_REMOTE_IP}
        Quit
    ${EndIf}
    StrCpy $RemoteIp $0
remote_ip_done:
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 != "Admin"
        MessageBox MB_OK|MB_ICONSTOP "Installing Olvane for all users needs administrator rights: run setup as administrator." /SD IDOK
        SetErrorLevel ${EXIT_NOT_ADMINISTRATOR}
        Quit
    ${EndIf}
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\Olvane"
    Call CloseRunningCopy
    Return
per_user:
    SetShellVarContext current
    Call CloseRunningCopy
    ; An administrator's own profile is rarely what was meant: say where this goes.
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 == "Admin"
        MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "Setup runs as an administrator but installs Olvane for this account only, into $INSTDIR; it listens only while this account is signed in.$\n$\nTo install Olvane for every user, with the Olvane service that listens from start-up, run setup with /ALLUSERS.$\n$\nChoose OK to install for this account only." /SD IDOK IDOK per_user_chosen
        SetErrorLevel 1
        Quit
    ${EndIf}
per_user_chosen:
FunctionEnd

Function un.onInit
    StrCpy $AllUsers 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
    ${AndIf} $0 == $INSTDIR
        StrCpy $AllUsers 1
        UserInfo::GetAccountType
        Pop $0
        ${If} $0 != "Admin"
            MessageBox MB_OK|MB_ICONSTOP "Removing Olvane for all users needs administrator rights: run the uninstaller as administrator." /SD IDOK
            SetErrorLevel ${EXIT_NOT_ADMINISTRATOR}
            Quit
        ${EndIf}
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
    Call un.CloseRunningCopy
FunctionEnd

!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; One step of the service's set-up; a failure is named and ends setup with EXIT_SERVICE_FAILED.
!macro SERVICE_STEP command what
    nsExec::ExecToLog '${command}'
    Pop $0
    ${If} $0 != 0
        MessageBox MB_OK|MB_ICONSTOP "${what} failed (exit code $0). Olvane's files are installed; run setup again, or the uninstaller." /SD IDOK
        SetErrorLevel ${EXIT_SERVICE_FAILED}
        Quit
    ${EndIf}
!macroend

; The data folder is named to the service, so that it is the one made and restricted here whatever the
; service's environment says.
; Close, upgrade, restart: the service is stopped, its files replaced, its set-up made again (each step
; works on a fresh and on an earlier installation), and it is started again.
Function InstallAllUsers
    Call StopService
    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\Olvane.lnk" "$INSTDIR\olvane.exe" "" "$INSTDIR\olvane.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\olvane.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${ESTIMATED_SIZE_KB}

    ; The service's data folder holds every call: SYSTEM and Administrators only, nothing inherited.
    CreateDirectory "$COMMONPROGRAMDATA\Olvane"
    !insertmacro SERVICE_STEP 'icacls.exe "$COMMONPROGRAMDATA\Olvane" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F' "Restricting the data folder"

    ; EventCreate.exe's messages 1 to 1000 are the record's own text.
    WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "%SystemRoot%\System32\EventCreate.exe"
    WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

    ; The group whose members' desk programs may attach; "already exists" (2) is no failure.
    nsExec::ExecToLog 'net.exe localgroup "${OPERATORS_GROUP}" /add "/comment:Users whose Olvane window shows the service$\'s 911 calls"'
    Pop $0
    System::Call 'advapi32::GetUserNameW(w .r1, *i ${NSIS_MAX_STRLEN}) i .r0'
    ${If} $0 != 0
        ; Already a member (exit code 2) is no failure either.
        nsExec::ExecToLog 'net.exe localgroup "${OPERATORS_GROUP}" "$1" /add'
        Pop $0
    ${EndIf}

    StrCpy $3 '"$INSTDIR\olvaned.exe" --service --data-folder "$COMMONPROGRAMDATA\Olvane"'
    ; An earlier installation's service is changed in place, through the service manager's own call.
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 0xF003F) p .r1'
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 0xF01FF) p .r2'
    ${If} $2 P<> 0
        ; SERVICE_NO_CHANGE for the type and the error control; SERVICE_AUTO_START.
        System::Call 'advapi32::ChangeServiceConfigW(p r2, i 0xFFFFFFFF, i 2, i 0xFFFFFFFF, w r3, p 0, p 0, p 0, p 0, p 0, w "${SERVICE_DISPLAY_NAME}") i .r0'
        System::Call 'advapi32::CloseServiceHandle(p r2)'
        System::Call 'advapi32::CloseServiceHandle(p r1)'
        ${If} $0 == 0
            MessageBox MB_OK|MB_ICONSTOP "Updating the Olvane service failed. Olvane's files are installed; run setup again, or the uninstaller." /SD IDOK
            SetErrorLevel ${EXIT_SERVICE_FAILED}
            Quit
        ${EndIf}
    ${Else}
        System::Call 'advapi32::CloseServiceHandle(p r1)'
        !insertmacro SERVICE_STEP 'sc.exe create "${SERVICE_NAME}" binPath= "\"$INSTDIR\olvaned.exe\" --service --data-folder \"$COMMONPROGRAMDATA\Olvane\"" start= auto DisplayName= "${SERVICE_DISPLAY_NAME}"' "Installing the Olvane service"
    ${EndIf}
    nsExec::ExecToLog 'sc.exe description "${SERVICE_NAME}" "Receives the telephone system$\'s syslog records on port 514, recognises 911 calls, stores and e-mails them."'
    Pop $0
    ; Restarted 5 s after a failure, twice, then after a minute; a stop with an error code counts too.
    !insertmacro SERVICE_STEP 'sc.exe failure "${SERVICE_NAME}" reset= 86400 actions= restart/5000/restart/5000/restart/60000' "Setting the service's restart on failure"
    nsExec::ExecToLog 'sc.exe failureflag "${SERVICE_NAME}" 1'
    Pop $0

    ${If} $RemoteIp == "any"
        DetailPrint "Warning: port 514 is open to every address (remote address any); false 911 calls can be sent from anywhere the PC can be reached."
    ${EndIf}
    ; Made anew, so an upgrade takes the addresses given now.
    nsExec::ExecToLog 'netsh.exe advfirewall firewall delete rule name="${FIREWALL_RULE} UDP 514"'
    Pop $0
    nsExec::ExecToLog 'netsh.exe advfirewall firewall delete rule name="${FIREWALL_RULE} TCP 514"'
    Pop $0
    !insertmacro SERVICE_STEP 'netsh.exe advfirewall firewall add rule name="${FIREWALL_RULE} UDP 514" dir=in action=allow protocol=UDP localport=514 remoteip=$RemoteIp program="$INSTDIR\olvaned.exe" enable=yes' "Adding the firewall rule for UDP 514"
    !insertmacro SERVICE_STEP 'netsh.exe advfirewall firewall add rule name="${FIREWALL_RULE} TCP 514" dir=in action=allow protocol=TCP localport=514 remoteip=$RemoteIp program="$INSTDIR\olvaned.exe" enable=yes' "Adding the firewall rule for TCP 514"

    !insertmacro SERVICE_STEP 'sc.exe start "${SERVICE_NAME}"' "Starting the Olvane service"
FunctionEnd

Section "Olvane"
    ${If} $AllUsers == 1
        Call InstallAllUsers
        Return
    ${EndIf}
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
; The service's set-up goes with it; its data folder %ProgramData%\Olvane stays.
Function un.UninstallAllUsers
    Call un.StopService
    nsExec::ExecToLog 'sc.exe delete "${SERVICE_NAME}"'
    Pop $0
    nsExec::ExecToLog 'netsh.exe advfirewall firewall delete rule name="${FIREWALL_RULE} UDP 514"'
    Pop $0
    nsExec::ExecToLog 'netsh.exe advfirewall firewall delete rule name="${FIREWALL_RULE} TCP 514"'
    Pop $0
    nsExec::ExecToLog 'net.exe localgroup "${OPERATORS_GROUP}" /delete'
    Pop $0
    DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
    !include "${FILELIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Olvane.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
FunctionEnd

Section "Uninstall"
    ${If} $AllUsers == 1
        Call un.UninstallAllUsers
        Return
    ${EndIf}
    !include "${FILELIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Olvane.lnk"
    ; "Start Olvane when I log in" writes this value; it must not outlive the program it starts.
    DeleteRegValue HKCU "${RUN_KEY}" "Olvane"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
