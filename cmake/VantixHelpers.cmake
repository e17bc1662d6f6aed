# vantix_module(<name> SOURCES <src>... HEADERS <hdr>...
#               [INTERNAL_HEADERS <hdr>...] [PRIVATE_HEADERS <hdr>...]
#               [DEPS <module>...] [LINK_DEPS <target>...]
#               [PRIVATE_DEPS <target>...])
# One module of the library: the static library vantix_<name>. Each kind of
# header has its own include root, so who sees it is decided here and an
# include that reaches further fails to compile:
#   HEADERS           public, as <vantix/x.h>: seen by the module and by
#                     every module and program that links it; installed
#                     into include/vantix/.
#   INTERNAL_HEADERS  library-internal, as <vantix/internal/x.h>: seen by
#                     the module and by the modules that name it in DEPS,
#                     nothing else (not their dependents, tests or
#                     programs); never installed.
#   PRIVATE_HEADERS   module-private, as <vantix/internal/x.h>: seen by the
#                     module alone, and by whoever links the interface
#                     target vantix_<name>_private, which only the module's
#                     own tests do, each saying why; never installed. They
#                     may include the internal headers of the DEPS, which
#                     that target brings along.
# DEPS names the modules below this one; their public headers are seen
# through them, transitively. LINK_DEPS names the outside libraries the
# module's objects call: whoever links the objects, this module or the
# combined library, links them too. PRIVATE_DEPS names what the sources
# compile against alone (header-only libraries).
function(vantix_module name)
  cmake_parse_arguments(arg ""
    "" "SOURCES;HEADERS;INTERNAL_HEADERS;PRIVATE_HEADERS;DEPS;LINK_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vantix_${name})
  set(include_root ${PROJECT_BINARY_DIR}/include/${name})
  add_library(${target} STATIC ${arg_SOURCES})
  vantix_link_headers(${include_root} ${arg_HEADERS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${include_root}>)

  if(arg_INTERNAL_HEADERS)
    set(internal_root ${PROJECT_BINARY_DIR}/include_internal/${name})
    vantix_link_headers(${internal_root} UNPUBLISHED ${arg_INTERNAL_HEADERS})
    add_library(${target}_internal INTERFACE)
    target_include_directories(${target}_internal INTERFACE $<BUILD_INTERFACE:${internal_root}>)
    target_link_libraries(${target} PRIVATE ${target}_internal)
  endif()
  if(arg_PRIVATE_HEADERS)
    set(private_root ${PROJECT_BINARY_DIR}/include_private/${name})
    vantix_link_headers(${private_root} UNPUBLISHED ${arg_PRIVATE_HEADERS})
    target_include_directories(${target} PRIVATE $<BUILD_INTERFACE:${private_root}>)
    add_library(${target}_private INTERFACE)
    target_include_directories(${target}_private INTERFACE $<BUILD_INTERFACE:${private_root}>)
    target_link_libraries(${target}_private INTERFACE ${target})
  endif()

  foreach(dep IN LISTS arg_DEPS)
    target_link_libraries(${target} PUBLIC vantix_${dep})
    if(TARGET vantix_${dep}_internal)
      target_link_libraries(${target} PRIVATE vantix_${dep}_internal)
      if(arg_PRIVATE_HEADERS)
        target_link_libraries(${target}_private INTERFACE vantix_${dep}_internal)
      endif()
    endif()
  endforeach()
  # An archive passes its private link dependencies on to whoever links it.
  target_link_libraries(${target} PUBLIC vantix_export PRIVATE ${arg_LINK_DEPS} ${arg_PRIVATE_DEPS})
  target_compile_features(${target} PUBLIC cxx_std_17)
  # The same objects make the shared library: position-independent, and
  # exporting only what the headers mark VANTIX_API.
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(TARGET vantix_check_includes)
    add_dependencies(${target} vantix_check_includes)
  endif()
  set_property(GLOBAL APPEND PROPERTY VANTIX_MODULES ${target})
  set_property(GLOBAL APPEND PROPERTY VANTIX_INCLUDE_ROOTS ${include_root})
  set_property(GLOBAL APPEND PROPERTY VANTIX_LINK_DEPS ${arg_LINK_DEPS})
endfunction()

# vantix_link_headers(<include root> [UNPUBLISHED] <header>...)
# Makes each header reachable as <vantix/name> below the include root (a
# symbolic link, so edits show at once) and marks it for installation. With
# UNPUBLISHED, as <vantix/internal/name>, never installed.
function(vantix_link_headers include_root)
  cmake_parse_arguments(arg "UNPUBLISHED" "" "" ${ARGN})
  set(dir ${include_root}/vantix)
  if(arg_UNPUBLISHED)
    string(APPEND dir /internal)
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(hdr IN LISTS arg_UNPARSED_ARGUMENTS)
    get_filename_component(abs ${hdr} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${hdr} NAME)
    file(CREATE_LINK ${abs} ${dir}/${base} SYMBOLIC)
    if(NOT arg_UNPUBLISHED)
      set_property(GLOBAL APPEND PROPERTY VANTIX_PUBLIC_HEADERS ${abs})
    endif()
  endforeach()
endfunction()
