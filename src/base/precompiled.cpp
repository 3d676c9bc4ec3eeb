// Compiles base/precompiled.h into the precompiled header the other
// targets reuse; holds no code.
