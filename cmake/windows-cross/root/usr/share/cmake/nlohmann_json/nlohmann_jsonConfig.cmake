# nlohmann/json for the Windows cross build. It is header-only and the same on every system, so
# the build takes the Debian package's headers, and only those: they are reached through a
# folder of the build tree that holds nothing but a link to them, never through the build
# machine's /usr/include, whose C library headers would shadow the target's.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(marquell_nlohmann_host_include nlohmann/json.hpp PATHS /usr/include /usr/local/include
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT marquell_nlohmann_host_include)
    set(nlohmann_json_FOUND FALSE)
    set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
    return()
  endif()
  set(marquell_nlohmann_dir ${CMAKE_BINARY_DIR}/cross-headers/nlohmann_json)
  file(MAKE_DIRECTORY ${marquell_nlohmann_dir})
  file(CREATE_LINK ${marquell_nlohmann_host_include}/nlohmann ${marquell_nlohmann_dir}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES ${marquell_nlohmann_dir})
endif()
