// The queue moved to the frame, below both the port and the USB layer; the
// port's headers still name it here until they are next edited.
#pragma once

#include "frame/irp_queue.h"
