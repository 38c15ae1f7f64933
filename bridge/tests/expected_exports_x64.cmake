# The export table of the x64 OXAUSB.dll: ordinal and x64 MSVC-decorated name
# of each of the eight functions. Nothing else may be exported.
set(OXAUSB_EXPECTED_EXPORTS
  "1 ?Check_Card@@YAHXZ"
  "2 ?GetData@@YAXPEAGGPEAE@Z"
  "3 ?GetDataOnce@@YAXPEAGGPEAE@Z"
  "4 ?Get_CARDTYPEINFO@@YAXPEAUCardStruct@@@Z"
  "5 ?Get_CARD_PARA@@YAXPEAN@Z"
  "6 ?Set_Card@@YADGIII@Z"
  "7 ?StartAD@@YADXZ"
  "8 ?StopAD@@YADXZ")
# The only DLLs it may import from: it drives no device itself.
set(OXAUSB_ALLOWED_IMPORTS kernel32.dll bcrypt.dll msvcrt.dll)
