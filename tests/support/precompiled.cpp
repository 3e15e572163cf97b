// The precompiled header needs a translation unit of its own.
#include "tests/support/precompiled.h"
