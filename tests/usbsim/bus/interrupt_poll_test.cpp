// The interrupt IN endpoint is asked once per polling interval: a device
// with a notification ready at every poll still lets the clock advance.
#include "tests/usbsim/bus/bus_fixture.h"

namespace bustest {
namespace {

using InterruptPollTest = ConfiguredBusTest;

TEST_F(InterruptPollTest, NotificationsReadyAtOnceArriveOneInterruptIntervalApart)
{
    constexpr int kNotifications = 4;
    constexpr int64_t kIntervalTime = 10000;  // the instrument's interrupt endpoint: every 1 ms
    for (int i = 0; i < kNotifications; i++) {
        // With an interrupt endpoint, the status byte goes there.
        UCHAR reply[3] = {};
        URB request = ClassUrb(URB_FUNCTION_CLASS_INTERFACE, usbsim::tmc::kReadStatusByte, USHORT(2 + i), 0, reply,
                               sizeof reply, true);
        ASSERT_EQ(SubmitAndWait(pdo, &request), STATUS_SUCCESS);
    }
    std::vector<int64_t> arrived;
    for (int i = 0; i < kNotifications; i++) {
        UCHAR notification[2] = {};
        URB in = TransferUrb(pipes.interruptIn, notification, sizeof notification, true);
        ASSERT_EQ(SubmitAndWait(pdo, &in), STATUS_SUCCESS);
        EXPECT_EQ(notification[0], usbsim::tmc::kStatusByteNotify | (2 + i));
        arrived.push_back(host::Now());
    }
    for (int i = 1; i < kNotifications; i++) {
        EXPECT_GE(arrived[i] - arrived[i - 1], kIntervalTime) << "notification " << i;
    }
}

}  // namespace
}  // namespace bustest
