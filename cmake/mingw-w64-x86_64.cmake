# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64), POSIX thread
# model. The runtime is linked statically, so the .exe files need no DLL beside the system's.
# The tests run under wine (CMAKE_CROSSCOMPILING_EMULATOR), see tools/wine-test.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXLO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXLO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXLO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXLO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEXLO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VEXLO_WINE NAMES wine)
if(VEXLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXLO_WINE})
endif()
