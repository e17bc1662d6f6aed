# vantix_link_static_pie(<target>)
# Links the program as mirvel is linked by default: a static PIE with
# unused sections dropped and relative relocations packed, where the
# toolchain can. Dynamic loading of the C++ runtime alone costs more than
# the whole report takes to gather. Static PIE rather than plain -static: a
# plain static program sorts every unwind table entry at its first
# exception (the probes throw for each missing file), which costs more than
# a whole process start; a static PIE finds them through its eh_frame_hdr.
# Unused sections dropped and relative relocations packed mean fewer pages
# to map and to fault in at start; ASLR and RELRO stay.
#
# The sanitizer runtimes cannot be linked into a static program: one built
# with them crashes at start. In such a build the program is left linked
# dynamically.
function(vantix_link_static_pie target)
  if("${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
    message(STATUS "${target}: linked dynamically, as the sanitizers need")
    return()
  endif()
  vantix_check_static_pie_options()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE -static-pie)
  if(VANTIX_MIRVEL_GC_SECTIONS)
    target_link_options(${target} PRIVATE -Wl,--gc-sections)
  endif()
  if(VANTIX_MIRVEL_PACK_RELOCS AND VANTIX_MIRVEL_LIBC_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# Which of the options this toolchain takes, checked once (the results are
# cached) in a static-PIE link like the program's.
function(vantix_check_static_pie_options)
  include(CheckLinkerFlag)
  include(CheckCXXSourceCompiles)
  # Warnings are fatal here because a linker that cannot pack relocations
  # (the arm64 one of binutils 2.40) only warns that it ignores the option.
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  check_linker_flag(CXX "-static-pie;-Wl,--fatal-warnings;-Wl,--gc-sections"
    VANTIX_MIRVEL_GC_SECTIONS)
  check_linker_flag(CXX "-static-pie;-Wl,--fatal-warnings;-Wl,-z,pack-relative-relocs"
    VANTIX_MIRVEL_PACK_RELOCS)
  # A static PIE relocates itself with the C library's code, which applies
  # packed relocations from glibc 2.36 on; an older one starts unrelocated
  # and crashes, though the link succeeds.
  check_cxx_source_compiles([[
    #include <cstddef>
    #if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 36)
    #error "no packed relative relocations in a static PIE"
    #endif
    int main() { return 0; }]] VANTIX_MIRVEL_LIBC_RELR)
endfunction()
