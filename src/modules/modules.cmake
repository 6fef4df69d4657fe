# Every extension module: its sources live in src/modules/<package>/<name>/.
# A module is built once its folder exists.
set(ORLITH_MODULES
  orlith:_corekit
  orlith:models
  orlith:object_store
  orlith:embedding
  orlith:recallbook
  orlith:embedvault
  orlith:blendseek
  orlith:folderview
  orlith:vaultprobe
  orlith:schemascout
  orlith_coding:models
  orlith_coding:coding_store
  orlith_coding:chunkvault
  orlith_coding:chunkforge
  orlith_coding:outlinetree
  orlith_coding:chunkseek
  orlith_coding:sourceshelf)

foreach(_entry IN LISTS ORLITH_MODULES)
  string(REPLACE ":" ";" _parts "${_entry}")
  list(GET _parts 0 _pkg)
  list(GET _parts 1 _name)
  if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/src/modules/${_pkg}/${_name}")
    orlith_add_module(${_name} ${_pkg})
  endif()
endforeach()
