#pragma once
// The fuzz targets' assertion: a property that does not hold stops the run
// with its description, so libFuzzer keeps the input that broke it.

#include <cstdio>

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    __builtin_trap();
  }
}
