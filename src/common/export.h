// VANTIX_API marks what the library exports. A shared libvantix is built
// with hidden visibility, so internal helpers and the template code it
// instantiates stay out of its symbol table; in an archive the mark is
// harmless.
//
// A class marked VANTIX_API exports every member, private ones included.
// VANTIX_LOCAL keeps a private member function (or a private nested type)
// out of the exported set, so that it can change freely without touching
// the ABI: use it on every private member function that no inline code in
// a public header calls.
#ifndef VANTIX_EXPORT_H
#define VANTIX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define VANTIX_API __attribute__((visibility("default")))
#define VANTIX_LOCAL __attribute__((visibility("hidden")))
#else
#define VANTIX_API
#define VANTIX_LOCAL
#endif

#endif  // VANTIX_EXPORT_H
