# Cross-builds Vorrel for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64), in its variant on POSIX threads, which std::thread needs.
# Everything is linked statically, so that the programs run on a Windows machine with
# nothing installed; tests run under Wine. scripts/build-windows uses this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORREL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORREL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORREL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORREL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VORREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib of package libz-mingw-w64-dev, as its static archive.
set(ZLIB_LIBRARY /usr/${VORREL_MINGW_TRIPLET}/lib/libz.a CACHE FILEPATH "zlib for Windows")
set(ZLIB_INCLUDE_DIR /usr/${VORREL_MINGW_TRIPLET}/include CACHE PATH "zlib's headers")

# mingw-w64's own printf family, which formats as C99 says (and as glibc does), not
# that of msvcrt.dll, which writes three-digit exponents and rounds otherwise.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
# The C++ runtime and winpthread inside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the programs it builds under Wine.
find_program(VORREL_WINE wine)
if(VORREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORREL_WINE})
endif()
