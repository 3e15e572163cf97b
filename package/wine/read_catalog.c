/* The package's catalog as the platform's own catalog and trust API reads it
 * (Wine's crypt32 and wintrust, a decoder and verifier other than the ones
 * that wrote and checked it):
 *   read_catalog PATH.cat CERT.cer
 * trusts CERT.cer as "certutil -addstore root" and "-addstore TrustedPublisher"
 * would, verifies the catalog's signature with WinVerifyTrust, and lists its
 * members: one line "member NAME DIGEST" each (the digest of the member's
 * indirect data, in hex). Exits 0 when the signature verified and the catalog
 * opened. */
// windows.h first: the crypto API's headers use its types without including it.
#include <windows.h>

#include <mscat.h>
#include <softpub.h>
#include <stdio.h>
#include <wchar.h>
#include <wincrypt.h>
#include <wintrust.h>

static int trust_certificate(const wchar_t* path)
{
    static const wchar_t* const stores[] = {L"Root", L"TrustedPublisher"};
    BYTE der[8192];
    DWORD size = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE || !ReadFile(file, der, sizeof der, &size, NULL)) {
        wprintf(L"reading %ls failed: error %lu\n", path, GetLastError());
        return 0;
    }
    CloseHandle(file);
    for (int i = 0; i < 2; ++i) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, stores[i]);
        if (!store || !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
            wprintf(L"adding the certificate to %ls failed: error %lu\n", stores[i], GetLastError());
            return 0;
        }
        CertCloseStore(store, 0);
    }
    wprintf(L"trusted %ls\n", path);
    return 1;
}

static LONG verify_signature(const wchar_t* path)
{
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file = {sizeof file, path, NULL, NULL};
    WINTRUST_DATA data = {sizeof data};
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    LONG status = WinVerifyTrust(NULL, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(NULL, &action, &data);
    return status;
}

static int list_members(const wchar_t* path)
{
    HANDLE catalog = CryptCATOpen((LPWSTR)path, CRYPTCAT_OPEN_EXISTING, 0, 0, 0);
    if (catalog == INVALID_HANDLE_VALUE) {
        wprintf(L"CryptCATOpen failed: error %lu\n", GetLastError());
        return 0;
    }
    for (CRYPTCATMEMBER* member = CryptCATEnumerateMember(catalog, NULL); member;
         member = CryptCATEnumerateMember(catalog, member)) {
        CRYPTCATATTRIBUTE* name = CryptCATGetAttrInfo(catalog, member, (LPWSTR)L"File");
        wprintf(L"member %ls ", name ? (const wchar_t*)name->pbValue : L"(no name)");
        if (member->pIndirectData) {
            for (DWORD i = 0; i < member->pIndirectData->Digest.cbData; ++i) {
                wprintf(L"%02x", member->pIndirectData->Digest.pbData[i]);
            }
        } else {
            wprintf(L"(no indirect data)");
        }
        wprintf(L"\n");
    }
    CryptCATClose(catalog);
    return 1;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        fwprintf(stderr, L"usage: read_catalog PATH.cat CERT.cer\n");
        return 2;
    }
    if (!trust_certificate(argv[2])) {
        return 1;
    }
    LONG status = verify_signature(argv[1]);
    wprintf(L"signature: 0x%08lx%ls\n", (unsigned long)status, status == ERROR_SUCCESS ? L" (verified)" : L"");
    int listed = list_members(argv[1]);
    return status == ERROR_SUCCESS && listed ? 0 : 1;
}
