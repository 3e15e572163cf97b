// This binary's tests run on the port tests' fixture: one instrument plugged
// and its COM port open through the Win32-style API.
#include "tests/port/port_fixture.cpp"
