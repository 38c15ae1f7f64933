# The export table of OXAUSB.dll: ordinal and MSVC-decorated name of each of
# the eight functions (__cdecl). Nothing else may be exported.
set(OXAUSB_EXPECTED_EXPORTS
  "1 ?Check_Card@@YAHXZ"
  "2 ?GetData@@YAXPAGGPAE@Z"
  "3 ?GetDataOnce@@YAXPAGGPAE@Z"
  "4 ?Get_CARDTYPEINFO@@YAXPAUCardStruct@@@Z"
  "5 ?Get_CARD_PARA@@YAXPAN@Z"
  "6 ?Set_Card@@YADGIII@Z"
  "7 ?StartAD@@YADXZ"
  "8 ?StopAD@@YADXZ")
# The only DLLs that OXAUSB.dll may import from.
set(OXAUSB_ALLOWED_IMPORTS kernel32.dll user32.dll setupapi.dll msvcrt.dll)
