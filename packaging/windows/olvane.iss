; Per-user installer for Olvane: no administrator rights, installs under %LOCALAPPDATA%\Programs\Olvane.
; Build the stage folder first (docs/WINDOWS.md), then: ISCC.exe packaging\windows\olvane.iss

#define AppVersion "640318"
#define StageDir "..\..\build-msvc\stage"

[Setup]
AppId={{5C0E3B8A-6D1F-4C7B-9E62-0F4A2D9B7E15}
AppName=Olvane
AppVersion={#AppVersion}
AppVerName=Olvane {#AppVersion}
AppPublisher=Morrowell
; With the lowest privileges, {autopf} is the user's %LOCALAPPDATA%\Programs.
PrivilegesRequired=lowest
DefaultDirName={autopf}\Olvane
DisableDirPage=yes
DisableProgramGroupPage=yes
ArchitecturesAllowed=x64compatible
ArchitecturesInstallIn64BitMode=x64compatible
OutputDir=..\..\build-msvc\installer
OutputBaseFilename=Olvane-{#AppVersion}-setup
UninstallDisplayIcon={app}\olvane.exe
Compression=lzma2
SolidCompression=yes
; The single-instance mutex of the running program: setup and uninstall ask to close it first.
AppMutex=Morrowell_Olvane_Listener
CloseApplications=yes

[Files]
Source: "{#StageDir}\*"; DestDir: "{app}"; Flags: ignoreversion recursesubdirs createallsubdirs

[Icons]
Name: "{autoprograms}\Olvane"; Filename: "{app}\olvane.exe"

[Registry]
; "Start Olvane when I log in" writes this value; it must not outlive the program it starts.
Root: HKCU; Subkey: "Software\Microsoft\Windows\CurrentVersion\Run"; ValueType: none; ValueName: "Olvane"; Flags: dontcreatekey uninsdeletevalue

[Run]
Filename: "{app}\olvane.exe"; Description: "Start Olvane now"; Flags: nowait postinstall skipifsilent

; The data folder %LOCALAPPDATA%\Morrowell\Olvane (history, settings, log) is the user's and is kept.
