// Compiles support/precompiled_tests.h into the precompiled header the test
// programs reuse; holds no code.
