// What an application sees of a request's final status: every status the
// serial port's requests end with, as BOOL and last error, and the mapping
// table's own rules.
#include "tests/host/user/port_driver.h"

namespace usertest {
namespace {

TEST(StatusMapping, FollowsThePlatformsRules)
{
    const struct {
        NTSTATUS status;
        ULONG error;
    } cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {static_cast<NTSTATUS>(0xE0070003), 0xE0070003},              // a driver's own facility: passed on unchanged
        {static_cast<NTSTATUS>(0xC0070005), ERROR_ACCESS_DENIED},     // a Win32 error carried in a status
        {static_cast<NTSTATUS>(0xC0FF0001), ERROR_MR_MID_NOT_FOUND},  // no such status
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
    }
}

class StatusTest : public PortTest {};

// Each status a request of the COM port ends with: the serial requests' own,
// and those the USB and link layers below pass up.
TEST_F(StatusTest, EveryStatusOfThePortsRequestsReachesTheApplicationMapped)
{
    const struct {
        NTSTATUS status;
        BOOL result;
        DWORD error;  // when result is FALSE
        DWORD count;  // bytes returned
    } cases[] = {
        {STATUS_SUCCESS, TRUE, 0, 4},
        {STATUS_TIMEOUT, TRUE, 0, 4},                         // a serial time-out is a success with the bytes so far
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, 4},  // a warning still returns its bytes
        {STATUS_CANCELLED, FALSE, ERROR_OPERATION_ABORTED, 0},
        {STATUS_DELETE_PENDING, FALSE, ERROR_ACCESS_DENIED, 0},
        {STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER, 0},
        {STATUS_UNSUCCESSFUL, FALSE, ERROR_GEN_FAILURE, 0},
        {STATUS_INSUFFICIENT_RESOURCES, FALSE, ERROR_NO_SYSTEM_RESOURCES, 0},
        {STATUS_NO_MEMORY, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0},
        {STATUS_NOT_SUPPORTED, FALSE, ERROR_NOT_SUPPORTED, 0},
        {STATUS_IO_TIMEOUT, FALSE, ERROR_SEM_TIMEOUT, 0},
        {STATUS_BUFFER_TOO_SMALL, FALSE, ERROR_INSUFFICIENT_BUFFER, 0},
        {STATUS_INVALID_DEVICE_REQUEST, FALSE, ERROR_INVALID_FUNCTION, 0},
        {STATUS_INVALID_BLOCK_LENGTH, FALSE, ERROR_INVALID_BLOCK_LENGTH, 0},
        {STATUS_NO_SUCH_DEVICE, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {STATUS_OBJECT_NAME_NOT_FOUND, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {STATUS_OBJECT_NAME_COLLISION, FALSE, ERROR_ALREADY_EXISTS, 0},
        {STATUS_OBJECT_TYPE_MISMATCH, FALSE, ERROR_INVALID_HANDLE, 0},
        {STATUS_INTERNAL_ERROR, FALSE, ERROR_INTERNAL_ERROR, 0},
        {STATUS_BAD_DESCRIPTOR_FORMAT, FALSE, ERROR_BAD_DESCRIPTOR_FORMAT, 0},
        {STATUS_DEVICE_DATA_ERROR, FALSE, ERROR_CRC, 0},
        {STATUS_DEVICE_NOT_CONNECTED, FALSE, ERROR_NOT_READY, 0},
        {STATUS_DEVICE_REMOVED, FALSE, ERROR_DEVICE_REMOVED, 0},
        {STATUS_INVALID_DEVICE_STATE, FALSE, ERROR_BAD_COMMAND, 0},
    };
    HANDLE file = Open();
    for (const auto& c : cases) {
        StatusRequest request{static_cast<ULONG>(c.status), 4};
        uint8_t out[4] = {};
        DWORD count = 99;
        SetLastError(12345);
        BOOL result =
            DeviceIoControl(file, IOCTL_ZORV_STATUS, &request, sizeof request, out, sizeof out, &count, nullptr);
        EXPECT_EQ(result, c.result) << std::hex << c.status;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        } else {
            EXPECT_EQ(GetLastError(), 12345u) << "a success leaves the last error alone";
        }
        if (c.count != 0) {
            EXPECT_EQ(count, c.count) << std::hex << c.status;
            EXPECT_EQ(out[3], 0xAB) << "copied back";
        } else {
            EXPECT_EQ(out[0], 0) << "nothing copied back on an error";
        }
    }
    CloseHandle(file);
}

TEST_F(StatusTest, OverlappedResultCarriesTheSameMapping)
{
    HANDLE file = Open(FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    StatusRequest request{static_cast<ULONG>(STATUS_IO_TIMEOUT), 0};
    DWORD count;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_ZORV_STATUS, &request, sizeof request, nullptr, 0, &count, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT)) << "completed at once: the call fails with it";
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &count, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SEM_TIMEOUT));

    request = {static_cast<ULONG>(STATUS_TIMEOUT), 0};
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_ZORV_STATUS, &request, sizeof request, nullptr, 0, &count, &overlapped));
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &count, TRUE));
    CloseHandle(overlapped.hEvent);
    CloseHandle(file);
}

}  // namespace
}  // namespace usertest
