// The one header the driver includes for the platform. On the host it is our
// own declaration of the kernel, USB and serial contracts; in the cross build
// for the real kernel it is the toolchain's kernel headers.
#pragma once

#if defined(ZORV_REAL_KERNEL)
#include "real/wdk_real.h"
#define WIDE(s) L##s
#else
#include "nt/base.h"
#include "nt/kernel.h"
#include "nt/serial.h"
#include "nt/status.h"
#include "nt/usb.h"
#define WIDE(s) u##s
#endif
