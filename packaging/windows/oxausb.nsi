; The OXAUSB installer: the Windows SDK tree under Program Files, the guides in the
; Start menu, optionally the tool's folder on the system PATH, and an uninstaller that
; removes what this installer put there and nothing else.
;
;   makensis -DVERSION=<x.y.z> -DVERSION_MAJOR=<x> -DVERSION_MINOR=<y> -DSDK=<tree> -DFILES=<files.nsh> -DUNFILES=<unfiles.nsh>
;            -DOUTFILE=<setup.exe> oxausb.nsi          (packaging/windows/installer.sh)
;
; Silent: setup.exe /S [/PATH] [/D=C:\Folder]   (/D= last, without quotes)
;         "C:\Folder\Uninstall.exe" /S
Unicode true
SetCompressor /SOLID lzma
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include WinMessages.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OXAUSB"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define MENU_FOLDER "$SMPROGRAMS\OXAUSB"

Name "OXAUSB ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\OXAUSB"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "OXAUSB"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "OXAUSB ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "OXAUSB"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; PathWithout <path> <entry>: <path> without every entry equal to <entry> (case as
; Windows compares paths), and the number of entries removed. Used by both sides.
!macro PATH_WITHOUT un
Function ${un}PathWithout
  Exch $1 ; entry
  Exch
  Exch $0 ; path
  Push $2 ; result
  Push $3 ; current entry
  Push $4 ; character
  Push $5 ; removed
  StrCpy $2 ""
  StrCpy $3 ""
  StrCpy $5 0
  StrCpy $0 "$0;"
  ${Do}
    StrCpy $4 $0 1
    StrCpy $0 $0 "" 1
    ${If} $4 == ";"
      ${If} $3 == $1
        IntOp $5 $5 + 1
      ${ElseIf} $3 != ""
        ${If} $2 == ""
          StrCpy $2 $3
        ${Else}
          StrCpy $2 "$2;$3"
        ${EndIf}
      ${EndIf}
      StrCpy $3 ""
    ${Else}
      StrCpy $3 "$3$4"
    ${EndIf}
  ${LoopUntil} $0 == ""
  StrCpy $0 $2
  StrCpy $1 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Exch $1 ; removed
  Exch
  Exch $0 ; path
FunctionEnd
!macroend
!insertmacro PATH_WITHOUT ""
!insertmacro PATH_WITHOUT "un."

; An installation already there (this version or another) is uninstalled first, by its own
; uninstaller, so that no file of an older version stays behind; its PATH choice is kept.
Section "-previous installation"
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\Uninstall.exe"
    DetailPrint "Removing OXAUSB $1 from $0 first"
    ; _?= runs the uninstaller in place and waits for it; it leaves only itself behind.
    ExecWait '"$0\Uninstall.exe" /S _?=$0' $2
    Delete "$0\Uninstall.exe"
    RMDir "$0"
  ${EndIf}
SectionEnd

Section "OXAUSB SDK and tool (required)" SectionFiles
  SectionIn RO
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "OXAUSB ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMajor" ${VERSION_MAJOR}
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "VersionMinor" ${VERSION_MINOR}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "OXAUSB"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\oxausb.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start menu: read me, guides, uninstall" SectionMenu
  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\OXAUSB read me.lnk" "$INSTDIR\README.txt"
  CreateShortcut "${MENU_FOLDER}\OXAUSB guides.lnk" "$INSTDIR\docs"
  CreateShortcut "${MENU_FOLDER}\Uninstall OXAUSB.lnk" "$INSTDIR\Uninstall.exe"
SectionEnd

Section /o "Add the tool (bin) to the system PATH" SectionPath
  ; A PATH that this installer's strings cannot hold (ReadRegStr fails on it) or that would
  ; not fit with our entry is left alone rather than cut short.
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    StrCpy $3 ${NSIS_MAX_STRLEN}
  ${Else}
    Push $0
    Push "$INSTDIR\bin"
    Call PathWithout
    Pop $1 ; path without our entry
    Pop $2 ; entries removed
    StrLen $3 "$1;$INSTDIR\bin"
  ${EndIf}
  ${If} $3 >= ${NSIS_MAX_STRLEN}
    DetailPrint "PATH is too long to change safely; add $INSTDIR\bin to it yourself"
  ${Else}
    ${If} $1 == ""
      WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$INSTDIR\bin"
    ${Else}
      WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$1;$INSTDIR\bin"
    ${EndIf}
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedToPath" 1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
  ${EndIf}
SectionEnd

Function .onInit
  SetShellVarContext all
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PATH" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionPath}
  ${EndIf}
  ReadRegDWORD $1 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $1 == 1
    !insertmacro SelectSection ${SectionPath}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedToPath"
  ${If} $0 == 1
    ClearErrors
    ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
    ${IfNot} ${Errors}
      Push $0
      Push "$INSTDIR\bin"
      Call un.PathWithout
      Pop $1
      Pop $2
      ${If} $2 > 0
        WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $1
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
      ${EndIf}
    ${EndIf}
  ${EndIf}
  !include "${UNFILES}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${MENU_FOLDER}\OXAUSB read me.lnk"
  Delete "${MENU_FOLDER}\OXAUSB guides.lnk"
  Delete "${MENU_FOLDER}\Uninstall OXAUSB.lnk"
  RMDir "${MENU_FOLDER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
