/* What pnputil does with a driver package, for Wine, which has no pnputil:
 *   install_inf add PATH.inf         stage the INF in the system's INF folder
 *   install_inf update ID PATH.inf   install it on the present devices with that
 *                                    hardware or compatible ID
 * Prints the outcome and exits 0 on success. */
// First and apart: the setup headers need its types.
#include <windows.h>

#include <newdev.h>
#include <setupapi.h>
#include <stdio.h>
#include <wchar.h>

static int report_failure(const wchar_t* what)
{
    DWORD error = GetLastError();
    wprintf(L"%ls failed: error %lu (0x%08lx)\n", what, error, error);
    return 1;
}

int wmain(int argc, wchar_t** argv)
{
    wchar_t full[MAX_PATH], staged[MAX_PATH];
    if (argc == 3 && wcscmp(argv[1], L"add") == 0) {
        if (!GetFullPathNameW(argv[2], MAX_PATH, full, NULL))
            return report_failure(L"GetFullPathName");
        if (!SetupCopyOEMInfW(full, NULL, SPOST_PATH, 0, staged, MAX_PATH, NULL, NULL))
            return report_failure(L"SetupCopyOEMInf");
        wprintf(L"staged %ls as %ls\n", full, staged);
        return 0;
    }
    if (argc == 4 && wcscmp(argv[1], L"update") == 0) {
        BOOL reboot = FALSE;
        if (!GetFullPathNameW(argv[3], MAX_PATH, full, NULL))
            return report_failure(L"GetFullPathName");
        if (!UpdateDriverForPlugAndPlayDevicesW(NULL, argv[2], full, INSTALLFLAG_FORCE, &reboot))
            return report_failure(L"UpdateDriverForPlugAndPlayDevices");
        wprintf(L"installed %ls on %ls%ls\n", full, argv[2], reboot ? L" (restart needed)" : L"");
        return 0;
    }
    fwprintf(stderr, L"usage: install_inf add PATH.inf | install_inf update ID PATH.inf\n");
    return 2;
}
