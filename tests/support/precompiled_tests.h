// The precompiled header of the test programs: the library one's headers
// and GoogleTest's (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include "base/precompiled.h"
