// A small program that uses the engine as a library.
#include <cstdio>

#include "tembra/errors/errors.h"

int main() {
  std::printf("%s\n", tembra::errors::ErrKeyRequired.Message().c_str());
  return 0;
}
