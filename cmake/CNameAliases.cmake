# The plain C names in an MSVC import library. A C program calls Check_Card ... by their
# plain names; the DLL exports only the decorated ones. One object per function, so that a
# C program pulls in only the imports it calls: each holds two weak externals (search
# alias), the function and its __imp_ pointer, whose defaults are the decorated import's
# symbols. On 32-bit x86 C names carry a leading underscore, and the @feat.00 flag marks the
# object SafeSEH-compatible, which lld-link requires of every object there and link.exe
# needs for a SafeSEH image. Needs OXAUSB_LLVM_MC (llvm-mc).
#
#   oxausb_c_name_alias_objects(<out var> MACHINE <x86|x64> DIR <dir> DEPENDS <file>
#                               NAMES <plain>... DECORATED <decorated>...)
include(${CMAKE_CURRENT_LIST_DIR}/WriteIfChanged.cmake)

function(oxausb_c_name_alias_objects out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MACHINE;DIR;DEPENDS" "NAMES;DECORATED")
  if(arg_MACHINE STREQUAL "x86")
    set(triple i686-pc-windows-msvc)
    set(prefix "_")
    set(feat "\t.def\t@feat.00;\n\t.scl\t3;\n\t.type\t0;\n\t.endef\n\t.globl\t@feat.00\n.set @feat.00, 1\n")
  else()
    set(triple x86_64-pc-windows-msvc)
    set(prefix "")
    set(feat "")
  endif()
  set(objects "")
  foreach(plain decorated IN ZIP_LISTS arg_NAMES arg_DECORATED)
    set(source ${arg_DIR}/${plain}.s)
    set(object ${arg_DIR}/${plain}.obj)
    oxausb_write_if_changed(${source} "${feat}\
\t.weak\t${prefix}${plain}\n.set ${prefix}${plain}, \"${decorated}\"\n\
\t.weak\t__imp_${prefix}${plain}\n.set __imp_${prefix}${plain}, \"__imp_${decorated}\"\n")
    add_custom_command(OUTPUT ${object}
      COMMAND ${OXAUSB_LLVM_MC} -triple=${triple} -filetype=obj ${source} -o ${object}
      DEPENDS ${source} ${arg_DEPENDS}
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
