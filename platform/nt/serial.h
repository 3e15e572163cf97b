// Serial port contract declarations.
#pragma once

#include "kernel.h"
