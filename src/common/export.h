// VANTIX_API marks what the library exports. A shared libvantix is built
// with hidden visibility, so internal helpers and the template code it
// instantiates stay out of its symbol table; in an archive the mark is
// harmless.
#ifndef VANTIX_EXPORT_H
#define VANTIX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define VANTIX_API __attribute__((visibility("default")))
#else
#define VANTIX_API
#endif

#endif  // VANTIX_EXPORT_H
