// Chooses the serial mode before the test main starts the host, unless the
// environment names a mode.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kSerialChosen = setenv("ZORV_SCHED", "serial", 0) == 0;

}  // namespace
