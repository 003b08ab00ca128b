# Cross-builds the plug-in and the host simulator for 64-bit Windows on Linux, with Debian's
# MinGW-w64 compiler (package g++-mingw-w64-x86-64-posix: its thread model carries
# std::thread). Everything is linked statically against the compiler's runtime (libgcc,
# libstdc++, winpthreads), so the built files need only the DLLs every Windows has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(marquell_mingw x86_64-w64-mingw32)
find_program(marquell_mingw_cxx NAMES ${marquell_mingw}-g++-posix ${marquell_mingw}-g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${marquell_mingw_cxx})
find_program(CMAKE_RC_COMPILER NAMES ${marquell_mingw}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Nothing of the build machine's own libraries or headers may leak into the target's build;
# the one header-only library the host simulator needs comes through its own config
# (windows-cross/root).
set(CMAKE_FIND_ROOT_PATH /usr/${marquell_mingw} ${CMAKE_CURRENT_LIST_DIR}/windows-cross/root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
