# vantix_module(<name> SOURCES <src>... HEADERS <hdr>...
#               [INTERNAL_HEADERS <hdr>...] [DEPS <module>...]
#               [PRIVATE_DEPS <target>...])
# One module of the library: the static library vantix_<name>. Its public
# headers are reached as <vantix/...> by itself and by the modules that name
# it in DEPS, and by nothing else, so an include that goes the wrong way
# fails to compile. The headers are installed into include/vantix/. Its
# internal headers are reached the same way as <vantix/internal/...>, but
# are never installed nor seen by the library's users.
function(vantix_module name)
  cmake_parse_arguments(arg "" "" "SOURCES;HEADERS;INTERNAL_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vantix_${name})
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  add_library(${target} STATIC ${arg_SOURCES})
  vantix_link_headers(${include_root} ${arg_HEADERS})
  if(arg_INTERNAL_HEADERS)
    set(internal_root ${PROJECT_BINARY_DIR}/include_internal/${name})
    file(MAKE_DIRECTORY ${internal_root}/vantix/internal)
    foreach(hdr IN LISTS arg_INTERNAL_HEADERS)
      get_filename_component(abs ${hdr} ABSOLUTE)
      get_filename_component(base ${hdr} NAME)
      file(CREATE_LINK ${abs} ${internal_root}/vantix/internal/${base} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${internal_root}>)
  endif()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${include_root}>)
  foreach(dep IN LISTS arg_DEPS)
    target_link_libraries(${target} PUBLIC vantix_${dep})
  endforeach()
  target_link_libraries(${target} PUBLIC vantix_export PRIVATE ${arg_PRIVATE_DEPS})
  target_compile_features(${target} PUBLIC cxx_std_17)
  # The same objects make the shared library: position-independent, and
  # exporting only what the headers mark VANTIX_API.
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  set_property(GLOBAL APPEND PROPERTY VANTIX_MODULES ${target})
  set_property(GLOBAL APPEND PROPERTY VANTIX_INCLUDE_ROOTS ${include_root})
endfunction()

# vantix_link_headers(<include root> <header>...)
# Makes each header reachable as <vantix/name> below the include root (a
# symbolic link, so edits show at once) and marks it for installation.
function(vantix_link_headers include_root)
  file(MAKE_DIRECTORY ${include_root}/vantix)
  foreach(hdr IN LISTS ARGN)
    get_filename_component(abs ${hdr} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${hdr} NAME)
    file(CREATE_LINK ${abs} ${include_root}/vantix/${base} SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY VANTIX_PUBLIC_HEADERS ${abs})
  endforeach()
endfunction()
