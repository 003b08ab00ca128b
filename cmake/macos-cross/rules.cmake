# Loaded after CMake's Darwin rules. A loadable bundle (a MODULE library) is linked by
# link-bundle with Debian's ld64.lld, with Zig's static C++ runtime; executables and static
# libraries keep Zig's own rules.
set(CMAKE_CXX_CREATE_SHARED_MODULE
    "${CMAKE_CURRENT_LIST_DIR}/link-bundle -arch ${CMAKE_SYSTEM_PROCESSOR} <CMAKE_CXX_COMPILER> <LANGUAGE_COMPILE_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
