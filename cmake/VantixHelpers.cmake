# vantix_public_headers(<header>...)
# Declares headers of the library's interface: they are linked into the
# build tree's include/vantix/ and installed into include/vantix/.
function(vantix_public_headers)
  foreach(hdr IN LISTS ARGN)
    get_filename_component(abs ${hdr} ABSOLUTE)
    get_filename_component(name ${hdr} NAME)
    file(CREATE_LINK ${abs} ${VANTIX_BUILD_INCLUDE_DIR}/vantix/${name} SYMBOLIC)
    set_property(GLOBAL APPEND PROPERTY VANTIX_PUBLIC_HEADERS ${abs})
  endforeach()
endfunction()
