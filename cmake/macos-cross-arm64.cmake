# The macOS cross build for arm64 (Apple silicon), macOS 11 and later: the same toolchain as
# macos-cross.cmake for the other processor.
set(marquell_macos_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross.cmake)
