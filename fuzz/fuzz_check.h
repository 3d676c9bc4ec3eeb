// What the fuzz targets share: a property check that aborts (so libFuzzer
// keeps the input) with the broken property's text. Single-threaded, as
// each target runs one input at a time; owns nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
