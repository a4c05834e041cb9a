// The library's version as the built library knows it.
#include "tembra/version.h"

extern "C" const char* tembra_version(int* major, int* minor, int* patch) {
  if (major != nullptr) *major = TEMBRA_VERSION_MAJOR;
  if (minor != nullptr) *minor = TEMBRA_VERSION_MINOR;
  if (patch != nullptr) *patch = TEMBRA_VERSION_PATCH;
  return TEMBRA_VERSION_STRING;
}
