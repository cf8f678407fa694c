# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64).
# Linked statically, so the program runs without any extra DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TQV_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model, so that std::thread and friends are there; with
# -static its thread library is linked in too. Plain names where only those exist.
foreach(_tool C CXX)
  if(_tool STREQUAL "C")
    set(_name gcc)
  else()
    set(_name g++)
  endif()
  find_program(_tqv_${_tool} NAMES ${TQV_MINGW_PREFIX}-${_name}-posix ${TQV_MINGW_PREFIX}-${_name} REQUIRED)
  set(CMAKE_${_tool}_COMPILER ${_tqv_${_tool}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${TQV_MINGW_PREFIX}-windres REQUIRED)
set(CMAKE_AR ${TQV_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TQV_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TQV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
