// A Win32 error as people read it in messages: its number beside its name.
#pragma once

#include <string>

namespace tools {

// "Win32 error 87 (ERROR_INVALID_PARAMETER)", or only the number for an
// error host/win32.h does not name.
std::string Win32ErrorText(unsigned long error);

}  // namespace tools
