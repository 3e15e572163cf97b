// The configuration manager's lists of device interfaces, as applications
// find COM ports by class: the user-mode names of a class's interfaces, each
// with its terminator, and one more terminator ending the list. Lengths are
// in characters.
#include "host/pnp/devnode.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <cstring>

namespace host {

namespace {

CONFIGRET InterfaceList(LPGUID classGuid, DEVINSTID_W deviceId, ULONG flags, std::u16string* list)
{
    if (classGuid == nullptr) {
        return CR_INVALID_POINTER;
    }
    if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_BITS) {
        return CR_INVALID_FLAG;
    }
    std::u16string_view instance = deviceId == nullptr ? u"" : deviceId;
    if (!instance.empty() && FindDevNode(instance) == nullptr) {
        return CR_NO_SUCH_DEVNODE;
    }
    const bool enabledOnly = (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) == 0;
    for (const std::u16string& name : user::InterfaceNames(*classGuid, instance, enabledOnly)) {
        *list += name;
        *list += u'\0';
    }
    *list += u'\0';
    return CR_SUCCESS;
}

}  // namespace

}  // namespace host

CONFIGRET CM_Get_Device_Interface_List_SizeW(ULONG* pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                             ULONG ulFlags)
{
    if (pulLen == nullptr) {
        return CR_INVALID_POINTER;
    }
    *pulLen = 0;
    std::u16string list;
    CONFIGRET result = host::InterfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
    if (result == CR_SUCCESS) {
        *pulLen = static_cast<ULONG>(list.size());
    }
    return result;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags)
{
    if (Buffer == nullptr || BufferLen == 0) {
        return CR_INVALID_POINTER;
    }
    std::u16string list;
    CONFIGRET result = host::InterfaceList(InterfaceClassGuid, pDeviceID, ulFlags, &list);
    if (result != CR_SUCCESS) {
        return result;
    }
    if (list.size() > BufferLen) {
        Buffer[0] = 0;  // a list grown since its size was asked for: an empty list, not a cut one
        return CR_BUFFER_SMALL;
    }
    std::memcpy(Buffer, list.data(), list.size() * sizeof(WCHAR));
    return CR_SUCCESS;
}
