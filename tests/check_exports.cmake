# Lists the dynamic symbols that LIBRARY defines and compares them with the
# eight exported functions, under their C++ names and their plain C names.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND found "${name}")
endforeach()
list(SORT found)
set(expected _Z10Check_Cardv _Z11GetDataOncePttPh _Z13Get_CARD_PARAPd _Z16Get_CARDTYPEINFOP10CardStruct
    _Z6StopADv _Z7GetDataPttPh _Z7StartADv _Z8Set_Cardtjjj
    Check_Card GetData GetDataOnce Get_CARDTYPEINFO Get_CARD_PARA Set_Card StartAD StopAD)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${found}")
