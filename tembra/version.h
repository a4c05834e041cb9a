/* The library's version: compile-time numbers, and the version of the library
 * a program runs with. Valid C99 and C++. The build reads the numbers below
 * (the shared library's name carries TEMBRA_VERSION_MAJOR, libtembra.so.0). */
#ifndef TEMBRA_VERSION_H
#define TEMBRA_VERSION_H

#define TEMBRA_VERSION_MAJOR 0
#define TEMBRA_VERSION_MINOR 1
#define TEMBRA_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH" of the headers. */
#define TEMBRA_VERSION_STRING "0.1.0"
/* One number that grows with every release: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define TEMBRA_VERSION_NUMBER \
  (TEMBRA_VERSION_MAJOR * 10000 + TEMBRA_VERSION_MINOR * 100 + TEMBRA_VERSION_PATCH)

/* Marks what the shared library exports. */
#if defined(__GNUC__) || defined(__clang__)
#define TEMBRA_API __attribute__((visibility("default")))
#else
#define TEMBRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program runs with, "MAJOR.MINOR.PATCH" (a
 * static text, never freed); its numbers are stored through the pointers that
 * are not NULL. Compare with the TEMBRA_VERSION_* macros of the headers the
 * program was built with. Any thread; never fails. */
TEMBRA_API const char* tembra_version(int* major, int* minor, int* patch);

#ifdef __cplusplus
}
#endif

#endif /* TEMBRA_VERSION_H */
