# oxausb_write_if_changed(path content): writes `content` to `path` unless it
# holds exactly that already, so that what depends on the file is not rebuilt
# on every configure.
function(oxausb_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()
