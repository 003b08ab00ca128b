# Cross-builds the macOS artefacts on Linux for macOS 11 and later, with the pinned Zig toolchain
# in .toolchain/ (scripts/setup-macos-cross.sh installs it): for x86-64 as it stands, for arm64
# through macos-cross-arm64.cmake, which sets marquell_macos_arch first. The two builds are
# joined into universal files afterwards (scripts/build-macos.sh). Zig brings the macOS C
# library headers, libSystem's stub and the C++ runtime; the frameworks come from our own
# text stubs in macos-cross/frameworks/, which list exactly the symbols the program uses, so
# a call that is not in them fails the link. The plug-in bundle is linked with Debian's
# ld64.lld (macos-cross/link-bundle), since Zig's linker makes no bundles.
if(NOT DEFINED marquell_macos_arch)
  set(marquell_macos_arch x86_64)
endif()
if(NOT marquell_macos_arch MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "macOS cross build: no such processor: ${marquell_macos_arch}")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${marquell_macos_arch})  # Apple's names; the bundle's link takes it
set(CMAKE_SYSTEM_VERSION 20)  # Darwin 20: macOS 11

set(marquell_cross_dir ${CMAKE_CURRENT_LIST_DIR}/macos-cross)
set(CMAKE_CXX_COMPILER ${marquell_cross_dir}/zig-c++-${marquell_macos_arch})
set(CMAKE_AR ${marquell_cross_dir}/zig-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${marquell_cross_dir}/zig-ranlib CACHE FILEPATH "Archive indexer")

# The target is fixed by the compiler wrapper; CMake adds no -arch, -isysroot or
# -mmacosx-version-min of its own, and looks for no Xcode SDK.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# Zig builds the C++ runtime for the target the first time a link asks for it, once per
# optimisation mode (-O2 and -O3 are one mode). With -O2 from the start, CMake's own compiler
# checks link against the runtime the Release build uses, so a cold build makes it only once.
set(CMAKE_CXX_FLAGS_INIT "-O2")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${marquell_cross_dir}/frameworks")

# Nothing of the build machine's own libraries or headers may leak into the target's build.
set(CMAKE_FIND_ROOT_PATH ${marquell_cross_dir}/root)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The bundle's link rule (after CMake's own Darwin rules, which it replaces).
set(CMAKE_USER_MAKE_RULES_OVERRIDE_CXX ${marquell_cross_dir}/rules.cmake)
