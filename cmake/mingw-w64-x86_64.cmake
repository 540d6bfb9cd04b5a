# Cross build for 64-bit Windows with MinGW-w64 (its POSIX thread model), tested under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A bare Windows has none of the compiler's DLLs: libgcc, libstdc++ and winpthread are linked in,
# and the programs import only what Windows itself ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Debian's 64-bit Wine runs the programs. It keeps its prefix, the Windows installation that it
# runs them in, in the build folder, so that no build touches another's or the user's ~/.wine;
# cmake/wine.cmake lays it and keeps a server up for the tests.
set(ZEROSCRUB_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(ZEROSCRUB_WINE_ENV WINEPREFIX=${ZEROSCRUB_WINE_PREFIX} WINEDEBUG=-all)
set(ZEROSCRUB_WINE /usr/lib/wine/wine64)
set(ZEROSCRUB_WINESERVER /usr/lib/wine/wineserver)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${ZEROSCRUB_WINE_ENV}
    ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh ${ZEROSCRUB_WINE})
