# The library's headers are reached through the include roots that
# vantix_module() gives each target, and in no other way: a quoted include
# ("spawn.h", "../str_buffer/buffer.h") finds a header beside the including
# file or by its path in the tree, so it passes over the layering and over
# the privacy of a module's headers. Every build at the top level fails on
# one, in src/ or tools/, before anything there compiles; so does an
# include by an absolute path or with a ".." component.
#
# Included from the top-level CMakeLists.txt, it defines the target
# vantix_check_includes, which the modules and mirvel depend on. The target
# runs this file as a script:
#   cmake -DROOT=<source dir> -P cmake/VantixCheckIncludes.cmake

set(vantix_checked_patterns src/*.h src/*.cc tools/*.h tools/*.cc tools/*.c)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  list(TRANSFORM vantix_checked_patterns PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE vantix_globs)
  file(GLOB_RECURSE vantix_checked_files CONFIGURE_DEPENDS ${vantix_globs})
  set(vantix_stamp ${PROJECT_BINARY_DIR}/vantix_check_includes.stamp)
  add_custom_command(OUTPUT ${vantix_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE}
    COMMAND ${CMAKE_COMMAND} -E touch ${vantix_stamp}
    DEPENDS ${vantix_checked_files} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking the includes in src/ and tools/"
    VERBATIM)
  add_custom_target(vantix_check_includes ALL DEPENDS ${vantix_stamp})
  return()
endif()

list(TRANSFORM vantix_checked_patterns PREPEND ${ROOT}/ OUTPUT_VARIABLE globs)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${globs})
list(SORT files)
set(found "")
foreach(file IN LISTS files)
  file(READ ${ROOT}/${file} rest)
  set(rest "\n${rest}")
  set(line 0)
  # One include at a time, counting the lines before it.
  while(rest MATCHES "\n[ \t]*#[ \t]*include[ \t]*([<\"][^>\"\n]*[>\"])")
    set(match "${CMAKE_MATCH_0}")
    set(name "${CMAKE_MATCH_1}")
    string(FIND "${rest}" "${match}" pos)
    string(SUBSTRING "${rest}" 0 ${pos} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines count)
    math(EXPR line "${line} + ${count} + 1")
    string(LENGTH "${match}" length)
    math(EXPR pos "${pos} + ${length}")
    string(SUBSTRING "${rest}" ${pos} -1 rest)

    set(why "")
    if(name MATCHES "^\"")
      set(why "a quoted include")
    elseif(name MATCHES "^<(/|(.*/)?\\.\\.(/|>))")
      set(why "an include by a relative or absolute path")
    endif()
    if(why)
      string(APPEND found "\n  ${file}:${line}: #include ${name}: ${why}")
    endif()
  endwhile()
endforeach()

if(found)
  message(FATAL_ERROR "includes that pass over the include roots:${found}\n"
    "Include the library's headers as <vantix/x.h>, internal and private ones as "
    "<vantix/internal/x.h>: a module sees the headers of the modules it links, its "
    "own internal and private ones, and the internal ones of the modules it names "
    "in DEPS (cmake/VantixHelpers.cmake, CONTRIBUTING.md).")
endif()
