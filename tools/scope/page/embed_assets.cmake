# Writes OUTPUT, a C++ file that holds each of the files in ASSETS (a list of
# paths, ';'-separated) as bytes, with find_asset() over their names.
# cmake -DOUTPUT=... -DASSETS=... -P embed_assets.cmake
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS ASSETS)
  get_filename_component(name ${path} NAME)
  get_filename_component(ext ${path} EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    set(type "application/octet-stream")
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kAsset${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from tools/scope/page/ by embed_assets.cmake: do not edit.
#include \"scope/page/scope_assets.h\"

namespace oxatool::scope {

namespace {
${body}
const Asset kAssets[] = {
${table}};

} // namespace

const Asset* find_asset(std::string_view name) {
  for (const Asset& asset : kAssets) {
    if (name == asset.name) {
      return &asset;
    }
  }
  return nullptr;
}

} // namespace oxatool::scope
")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
