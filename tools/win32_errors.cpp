/*
 * Formats an error number for messages, adding the name from the first row of
 * generated::kWin32Errors that matches it.
 */
#include "tools/win32_errors.h"

#include "tools/tables.h"

namespace tools {

std::string Win32ErrorText(unsigned long error)
{
    const std::string number = "Win32 error " + std::to_string(error);
    for (const Win32ErrorName& entry : generated::kWin32Errors) {
        if (entry.error == error) {
            return number + " (" + entry.name + ")";
        }
    }
    return number;
}

}  // namespace tools
