# Desktop services of the POSIX build: viewer windows through SDL2, the
# clipboard through the desktop's own tools (Xlib, where present, helps both).
# Without SDL2 the program still builds and runs E and C; O then says that it
# has no windows.
find_package(SDL2 CONFIG QUIET)
if(NOT TARGET SDL2::SDL2)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(TQV_SDL2 QUIET IMPORTED_TARGET sdl2)
  endif()
endif()

find_package(X11 QUIET)

function(tqv_platform_setup target)
  # Xlib itself only to ask the window manager for its frame sizes and to
  # see the clipboard change hands.
  if(TARGET X11::X11)
    target_link_libraries(${target} PRIVATE X11::X11)
    target_compile_definitions(${target} PRIVATE TQV_HAVE_X11)
  endif()
  if(TARGET SDL2::SDL2)
    target_link_libraries(${target} PRIVATE SDL2::SDL2)
  elseif(TARGET PkgConfig::TQV_SDL2)
    target_link_libraries(${target} PRIVATE PkgConfig::TQV_SDL2)
  else()
    message(WARNING "SDL2 not found (install libsdl2-dev): building without viewer windows")
    target_compile_definitions(${target} PRIVATE TQV_WITHOUT_SDL)
  endif()
endfunction()
