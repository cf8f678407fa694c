# Desktop services of the POSIX build: viewer windows through SDL2, the
# clipboard through a clipboard owner of the program's own (Xlib on X11,
# libwayland-client on Wayland) that offers the picture as PNG (libpng) and
# BMP. Without SDL2 the program still builds and runs E and C; O then says
# that it has no windows. Without Xlib or libwayland-client, C hands the BMP
# alone to that desktop's tool (xclip, wl-copy); without libpng it offers the
# BMP alone.
find_package(SDL2 CONFIG QUIET)
find_package(PkgConfig QUIET)
if(NOT TARGET SDL2::SDL2 AND PKG_CONFIG_FOUND)
  pkg_check_modules(TQV_SDL2 QUIET IMPORTED_TARGET sdl2)
endif()

find_package(X11 QUIET)
find_package(PNG QUIET)

# The Wayland owner speaks the core protocol and xdg-shell, whose client code
# wayland-scanner makes from the description in wayland-protocols.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(TQV_WAYLAND QUIET IMPORTED_TARGET wayland-client)
  pkg_get_variable(TQV_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
endif()
find_program(TQV_WAYLAND_SCANNER wayland-scanner)
set(TQV_XDG_SHELL_XML "${TQV_WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml")

# Sets the global property TQV_CLIPBOARD_OWNERS to the desktops (x11,
# wayland) whose clipboard the program owns itself; the tests read it.
function(tqv_platform_setup target)
  set(owners "")
  # Xlib to ask the window manager for its frame sizes and to own the clipboard.
  if(TARGET X11::X11)
    target_link_libraries(${target} PRIVATE X11::X11)
    target_compile_definitions(${target} PRIVATE TQV_HAVE_X11)
    list(APPEND owners x11)
  else()
    message(STATUS "Xlib not found (install libx11-dev): C on X11 hands the BMP alone to xclip")
  endif()
  if(TARGET PkgConfig::TQV_WAYLAND AND TQV_WAYLAND_SCANNER AND EXISTS "${TQV_XDG_SHELL_XML}")
    set(gen "${CMAKE_CURRENT_BINARY_DIR}/wayland")
    add_custom_command(
      OUTPUT "${gen}/xdg-shell-client-protocol.h" "${gen}/xdg-shell-protocol.c"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${gen}"
      COMMAND ${TQV_WAYLAND_SCANNER} client-header "${TQV_XDG_SHELL_XML}" "${gen}/xdg-shell-client-protocol.h"
      COMMAND ${TQV_WAYLAND_SCANNER} private-code "${TQV_XDG_SHELL_XML}" "${gen}/xdg-shell-protocol.c"
      DEPENDS "${TQV_XDG_SHELL_XML}"
      COMMENT "Generating the xdg-shell client code")
    target_sources(${target} PRIVATE "${gen}/xdg-shell-protocol.c" "${gen}/xdg-shell-client-protocol.h")
    target_include_directories(${target} PRIVATE "${gen}")
    target_link_libraries(${target} PRIVATE PkgConfig::TQV_WAYLAND)
    target_compile_definitions(${target} PRIVATE TQV_HAVE_WAYLAND)
    list(APPEND owners wayland)
  else()
    message(STATUS "libwayland-client, wayland-scanner or wayland-protocols not found (install libwayland-dev "
                   "wayland-protocols): C on Wayland hands the BMP alone to wl-copy")
  endif()
  if(TARGET PNG::PNG)
    target_link_libraries(${target} PRIVATE PNG::PNG)
    target_compile_definitions(${target} PRIVATE TQV_HAVE_PNG)
  else()
    message(STATUS "libpng not found (install libpng-dev): the clipboard gets the BMP alone")
  endif()
  set_property(GLOBAL PROPERTY TQV_CLIPBOARD_OWNERS "${owners}")
  if(TARGET SDL2::SDL2)
    target_link_libraries(${target} PRIVATE SDL2::SDL2)
  elseif(TARGET PkgConfig::TQV_SDL2)
    target_link_libraries(${target} PRIVATE PkgConfig::TQV_SDL2)
  else()
    message(WARNING "SDL2 not found (install libsdl2-dev): building without viewer windows")
    target_compile_definitions(${target} PRIVATE TQV_WITHOUT_SDL)
  endif()
endfunction()
