# Every extension module: its sources live in src/modules/<package>/<name>/,
# and every such folder is built as one. A folder whose name starts with "_"
# is part of the test kit (ORLITH_TESTKIT): built, never installed.
file(GLOB _module_dirs LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/src/modules"
     CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/modules/*/*")
foreach(_dir IN LISTS _module_dirs)
  if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/src/modules/${_dir}")
    continue()
  endif()
  string(REPLACE "/" ";" _parts "${_dir}")
  list(GET _parts 0 _pkg)
  list(GET _parts 1 _name)
  if(_name MATCHES "^_" AND NOT ORLITH_TESTKIT)
    continue()
  endif()
  orlith_add_module(${_name} ${_pkg})
endforeach()
