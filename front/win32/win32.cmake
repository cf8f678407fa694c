# Win32 build of the viewer: system libraries, and the resources linked into
# the program itself (an object with no referenced symbols would be dropped
# from the static library).
enable_language(RC)
list(FILTER _plat_srcs EXCLUDE REGEX "\\.rc$")
set(_tqv_win32_rc ${CMAKE_CURRENT_LIST_DIR}/vaduzaro.rc)
set_source_files_properties(${_tqv_win32_rc} PROPERTIES
  OBJECT_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/tqv32.ico;${CMAKE_CURRENT_LIST_DIR}/tqv16.ico")

function(tqv_platform_setup target)
  target_sources(${target} INTERFACE ${_tqv_win32_rc})
  target_link_libraries(${target} PUBLIC user32 gdi32 comdlg32)
endfunction()
