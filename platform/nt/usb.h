// USB bus contract declarations.
#pragma once

#include "kernel.h"
