# Cross build of zarnik.exe, a 32-bit Windows console program, with the
# mingw-w64 tool chain (Debian: g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZARNIK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZARNIK_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZARNIK_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZARNIK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZARNIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime libraries of the compiler go into the program, so it needs no
# DLL beyond those of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
