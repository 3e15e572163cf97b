// How the bus reads a select-configuration request against the descriptor
// set it names, without a device: every interface record must name an
// interface setting of the set with room for its endpoints, and nothing is
// read past the request's Length or the set's wTotalLength.
#include "usbsim/bus_select.h"
#include "usbsim/descriptors.h"

#include "host/core/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

namespace bustest {
namespace {

using usbsim::SelectionPlan;

// Offset of the index-th descriptor of a type in the set.
size_t Find(const std::vector<uint8_t>& set, uint8_t type, int index = 0)
{
    for (size_t at = 0; at + 2 <= set.size() && set[at] >= 2; at += set[at]) {
        if (set[at + 1] == type && index-- == 0) {
            return at;
        }
    }
    ADD_FAILURE() << "no descriptor of type " << int(type);
    return 0;
}

struct FreePool {
    void operator()(URB* urb) const { ExFreePool(urb); }
};

// The request USBD_CreateConfigurationRequestEx builds for the
// alternate-0 interfaces of the set.
std::unique_ptr<URB, FreePool> RequestFor(std::vector<uint8_t>& set)
{
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (size_t at = 0; at + 2 <= set.size() && set[at] >= 2; at += set[at]) {
        if (set[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && set[at + 3] == 0) {
            list.push_back({reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&set[at]), nullptr});
        }
    }
    list.push_back({});
    return std::unique_ptr<URB, FreePool>(
        USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(set.data()), list.data()));
}

PUSBD_INTERFACE_INFORMATION FirstRecord(URB* urb)
{
    return &urb->UrbSelectConfiguration.Interface;
}

TEST(PlanSelection, ReadsEveryInterfaceAndItsEndpoints)
{
    usbsim::DescriptorOptions options;
    options.interfaceAfter = true;
    options.classSpecificDescriptors = true;
    std::vector<uint8_t> set = usbsim::BuildConfiguration(usbsim::MakeConfiguration(options));
    auto urb = RequestFor(set);
    SelectionPlan plan;
    ASSERT_EQ(usbsim::PlanSelection(*urb, &plan), USBD_STATUS_SUCCESS);
    ASSERT_EQ(plan.interfaces.size(), 2u);
    EXPECT_EQ(plan.interfaces[0].interfaceClass, 0xFE);
    ASSERT_EQ(plan.interfaces[0].pipes.size(), 3u);
    EXPECT_EQ(plan.interfaces[0].pipes[1].endpointAddress, usbsim::kTmcBulkIn);
    EXPECT_EQ(plan.interfaces[0].pipes[2].type, UsbdPipeTypeInterrupt);
    EXPECT_EQ(plan.interfaces[1].pipes.size(), 2u);
    EXPECT_EQ(plan.interfaces[1].recordOffset, usbsim::kSelectRecordsOffset + FirstRecord(urb.get())->Length);

    usbsim::WriteSelection(*urb, plan, reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(0x100)),
                           [](uint8_t endpoint) { return reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(endpoint)); });
    const USBD_PIPE_INFORMATION& bulkIn = *(&FirstRecord(urb.get())->Pipes[0] + 1);
    EXPECT_EQ(bulkIn.PipeHandle, reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(usbsim::kTmcBulkIn)));
    EXPECT_EQ(bulkIn.MaximumPacketSize, 512);
}

// Each case breaks one thing in a sound request or its descriptor set.
TEST(PlanSelection, MalformedRequestsAreRefused)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>& set)> editSet;  // before the request is built
        std::function<void(std::vector<uint8_t>& set, URB& urb)> editRequest;
        USBD_STATUS status;
    };
    const size_t total = offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength);
    const Case cases[] = {
        {"total length below the header",
         {},
         [&](auto& set, URB&) {
             set[total] = 8;
             set[total + 1] = 0;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"not a configuration descriptor",
         {},
         [](auto& set, URB&) { set[1] = USB_DEVICE_DESCRIPTOR_TYPE; },
         USBD_STATUS_INVALID_PARAMETER},
        {"interface the set does not have",
         {},
         [](auto&, URB& urb) { FirstRecord(&urb)->InterfaceNumber = 7; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"record too small for its endpoints",
         {},
         [](auto&, URB& urb) {
             FirstRecord(&urb)->Length -= sizeof(USBD_PIPE_INFORMATION);
             urb.UrbHeader.Length -= sizeof(USBD_PIPE_INFORMATION);
         },
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"record past the request's end",
         {},
         [](auto&, URB& urb) { urb.UrbHeader.Length -= 8; },
         USBD_STATUS_INVALID_PARAMETER},
        {"request too short for a record",
         {},
         [](auto&, URB& urb) { urb.UrbHeader.Length = usbsim::kSelectRecordsOffset + 8; },
         USBD_STATUS_INVALID_PARAMETER},
        {"fewer endpoint descriptors than bNumEndpoints",
         [](auto& set) { set[Find(set, USB_INTERFACE_DESCRIPTOR_TYPE) + 4] = 4; },
         {},
         USBD_STATUS_INVALID_PARAMETER},
        {"last endpoint past the total length",
         {},
         [&](auto& set, URB&) { set[total] = uint8_t(set.size() - 1); },
         USBD_STATUS_INVALID_PARAMETER},
        {"two pipes on one endpoint",
         [](auto& set) { set[Find(set, USB_ENDPOINT_DESCRIPTOR_TYPE, 1) + 2] = usbsim::kTmcBulkOut; },
         {},
         USBD_STATUS_INVALID_PARAMETER},
        {"an endpoint numbered 0",
         [](auto& set) { set[Find(set, USB_ENDPOINT_DESCRIPTOR_TYPE, 0) + 2] = 0x80; },
         {},
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> set = usbsim::BuildConfiguration(usbsim::MakeConfiguration({}));
        if (c.editSet) {
            c.editSet(set);
        }
        auto urb = RequestFor(set);
        ASSERT_NE(urb, nullptr) << c.name;
        if (c.editRequest) {
            c.editRequest(set, *urb);
        }
        SelectionPlan plan;
        EXPECT_EQ(usbsim::PlanSelection(*urb, &plan), c.status) << c.name;
    }
}

}  // namespace
}  // namespace bustest
