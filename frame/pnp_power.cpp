// Power requests of a function device. Until the device follows the system
// through its own power policy, every power request is passed down as for
// a device that is not yet started, so none is failed or dropped.
#include "frame/pnp_device.h"

NTSTATUS PnpDevice::Power(DeviceExtensionHeader* header, PIRP request)
{
    PoStartNextPowerIrp(request);
    IoSkipCurrentIrpStackLocation(request);
    const NTSTATUS status = PoCallDriver(mLowerDevice->nextLowerDevice, request);
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}
