// USB bus contract: the descriptors of the USB 2.0 standard (chapter 9), the
// USB request blocks the bus driver accepts below a device's physical device
// object, their status codes and function codes, the internal control codes
// that carry them, the request-building macros and the USBD library calls.
// Layouts are those of the 64-bit platform; the static_asserts pin every
// size and offset the driver's arithmetic depends on.
#pragma once

#include "kernel.h"

// ---------------------------------------------------------------- descriptors (USB 2.0, 9.6)
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_OTG_DESCRIPTOR_TYPE 0x09
#define USB_DEBUG_DESCRIPTOR_TYPE 0x0A
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// wValue of a GET_DESCRIPTOR request: type in the high byte, index in the low.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr)&USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr)&USB_ENDPOINT_DIRECTION_MASK)
// Leaves the endpoint number without the direction bit. Addresses 0x81 and 0x01 both give 1
// although they are two different endpoints, so the number alone does not identify a pipe.
#define USB_ENDPOINT_ADDRESS_MASK 0x0F

// Power bits of bmAttributes in the configuration descriptor. USB 2.0 requires bit 7 to be set in
// any case, so a self-powered device normally reports 0xC0. Test bit 6 by itself, since comparing
// the masked value with 0x40 would miss such a device.
#define USB_CONFIG_POWERED_MASK 0xC0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
// Says that the device is able to wake the host. The ability still has to be switched on with a
// SET_FEATURE request for USB_FEATURE_REMOTE_WAKEUP before the device may signal. An attribute
// byte of 0xA0 means bus-powered with remote wakeup.
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Standard request codes (bRequest, USB 2.0 table 9-4) and feature selectors.
#define USB_REQUEST_GET_STATUS 0x00
// The codes 0x02 and 0x04 are reserved by the standard, which is why the numbering skips them.
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

// Feature selectors have a meaning only together with the recipient: 0 goes to an endpoint, 1 to
// the device. The URB function chosen for the request therefore has to match the selector.
#define USB_FEATURE_ENDPOINT_STALL 0x0000
#define USB_FEATURE_REMOTE_WAKEUP 0x0001

// In bDeviceClass, zero means that the class is given by each interface descriptor, so a driver
// has to look there before deciding what the device is.
#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

#pragma pack(push, 1)

// The wire format of the 18-byte device descriptor, read straight into this record. Multi-byte
// fields are little-endian on the bus, the same as in memory here, so no swapping is needed.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Binary-coded decimal: 0x0200 is 2.00 and 0x0110 is 1.10. Versions still compare correctly as
    // plain numbers.
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    // Packet size of endpoint zero. It lies at offset 7, so the first 8 bytes of the descriptor
    // are enough to learn it before the rest is transferred.
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    // The three i-fields are string descriptor indexes, not text. Zero means the device has no
    // such string; string index 0 itself returns the table of supported language identifiers, so
    // it must not be requested as a name.
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Head of a variable-length set, normally read in two steps: first these 9 bytes to learn
// wTotalLength, then the whole set into a buffer of that size. One interface with two endpoints
// and no class descriptors gives 9 + 9 + 2 * 7 = 32 bytes. The packing is needed here, because
// natural alignment would round the record up to 10 bytes.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;  // the whole descriptor set: this one and all that follow it
    // Counts interfaces, not interface descriptors. An interface with several alternate settings
    // counts once but has one descriptor for each setting, so this number cannot serve as the loop
    // bound of a walk through the set.
    UCHAR bNumInterfaces;
    // The value a SET_CONFIGURATION request carries. It is not the index used to fetch the
    // descriptor: the configuration at index 0 commonly has the value 1, and the value 0 stands
    // for the unconfigured state.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // A value of 50 means 100 mA and 250 means 500 mA.
    UCHAR MaxPower;  // in 2 mA units
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Describes one alternate setting of one interface. bInterfaceNumber and bAlternateSetting
// together identify it, and the endpoint descriptors that belong to it come after it and before
// the next interface descriptor, possibly with class-specific descriptors between.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // Leaves out endpoint zero, so an interface that uses only the default control pipe has 0 here
    // and no endpoint descriptors.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

// Packed to 7 bytes. Without the packing the compiler would pad it to 8, and stepping by sizeof
// would run out of line with the data.
typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;  // bit 7: IN
    UCHAR bmAttributes;      // bits 1..0: transfer type
    // Bits 10..0 hold the packet size. For high-speed isochronous and interrupt endpoints, bits
    // 12..11 give the number of extra transactions in a microframe: 0x1400 is 1024 bytes with 2
    // extra, up to 3 * 1024 = 3072 bytes per microframe. Mask the field before using it as a size.
    USHORT wMaxPacketSize;
    // The unit depends on speed and transfer type. A full-speed interrupt endpoint counts 1 ms
    // frames, while a high-speed one uses an exponent, 2^(bInterval - 1) microframes of 125 us:
    // the value 4 gives 8 microframes, or 1 ms.
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// The two bytes every standard descriptor starts with, used to walk a set of mixed types: read the
// type, then advance by bLength. A walk must check that bLength is at least 2 and stays within the
// remaining bytes, since a zero length would never advance and a large one would leave the buffer.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// Header with the first code unit of a text that runs on behind it. Two characters give bLength 2
// + 2 * 2 = 6. As bLength is one byte, a string holds at most 126 code units. Code that needs a
// terminated string has to copy the text and add the terminator itself.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];  // (bLength - 2) / 2 UTF-16 code units, no terminator
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)

// These sizes and offsets come from the wire format, so a failing assert means the packing or a
// field type changed. Correct the structure, not the number.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8, "USB_DEVICE_DESCRIPTOR layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17, "USB_DEVICE_DESCRIPTOR layout");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR layout");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2, "USB_CONFIGURATION_DESCRIPTOR layout");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4, "USB_CONFIGURATION_DESCRIPTOR layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR layout");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4, "USB_INTERFACE_DESCRIPTOR layout");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR layout");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4, "USB_ENDPOINT_DESCRIPTOR layout");
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "USB_COMMON_DESCRIPTOR layout");
// Counts one code unit of text: 2 header bytes plus 2. It is the size of the declared record, not
// of a received string, whose size is bLength.
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4, "USB_STRING_DESCRIPTOR layout");

// ---------------------------------------------------------------- USBD status (URB header Status)
// Bits 31..30: 00 success, 01 pending, 1x error (11 also halted the endpoint).
typedef LONG USBD_STATUS;

#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)

// Errors that halt the endpoint.
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_RESERVED1 ((USBD_STATUS)0xC000000AL)
#define USBD_STATUS_RESERVED2 ((USBD_STATUS)0xC000000BL)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

// Errors of the request itself; the endpoint stays usable.
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------- URB function codes
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031
#define URB_FUNCTION_CONTROL_TRANSFER_EX 0x0032

// The older name of the reset-and-clear-stall function.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL

// ---------------------------------------------------------------- transfer and pipe flags
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION(flags) ((flags)&USBD_TRANSFER_DIRECTION_IN)
// Matters for IN transfers. With it, a transfer that ends in a short packet completes successfully
// and TransferBufferLength tells how much arrived; without it the same event is reported as an
// error. Reads of data whose length is not known beforehand need it.
#define USBD_SHORT_TRANSFER_OK 0x00000002
// Lets the bus driver choose the first frame of an isochronous transfer. Without it the caller has
// to supply a valid StartFrame, or the request may fail with USBD_STATUS_BAD_START_FRAME.
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
// Sends a control transfer to endpoint zero, for which the driver holds no handle because
// selecting a configuration returns none. PipeHandle is null in that case.
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

// The bus driver no longer limits a pipe's transfers by MaximumTransferSize;
// this is the value the USBD library puts into a new request.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

// Tells the bus driver to use the MaximumPacketSize found in the pipe record instead of the one
// from the endpoint descriptor. With this flag the field is an input and must be filled in before
// selection.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_PF_SHORT_PACKET_OPT 0x00000002
#define USBD_PF_ENABLE_RT_THREAD_ACCESS 0x00000004
#define USBD_PF_MAP_ADD_TRANSFERS 0x00000008

// ---------------------------------------------------------------- handles, pipe and interface information
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values equal the low two bits of an endpoint's bmAttributes, so a masked attribute byte can
// be converted directly: 0x02 is UsbdPipeTypeBulk. The order must not change.
typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// One pipe of a selected interface, passed in both directions. The driver sets the transfer size
// and flags, and the bus driver fills in the endpoint's data and the handle. The members add up to
// 2 + 1 + 1 + 4 + 8 + 4 + 4 = 24 bytes without padding, which lets the records stand back to back.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;  // from the endpoint descriptor; filled by the bus driver
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    // Valid after a successful selection and needed by each transfer or pipe request to this
    // endpoint. Selecting another configuration or another setting of the interface ends its life,
    // so a stored copy has to be replaced then.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;  // set by the driver before selection
    ULONG PipeFlags;            // USBD_PF_*, set by the driver before selection
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A 24-byte head followed by 24 bytes for each pipe. Records of several interfaces follow each
// other without gaps, so the next one starts Length bytes after the current one. With two pipes
// Length is 24 + 2 * 24 = 72; stepping by sizeof, which is 48, would land inside the second pipe.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;  // bytes of this record including all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes entries
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// The list needs one entry more than there are interfaces, because the end is marked by a null
// descriptor and not by a count. For two interfaces allocate three entries, 48 bytes, and clear
// the last.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;  // null ends the list
    // Points into the request that was created and not to memory of its own, so it is invalid once
    // that request is freed. Copy the pipe handles out first.
    PUSBD_INTERFACE_INFORMATION Interface;          // set by USBD_CreateConfigurationRequestEx
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// One packet of an isochronous transfer, with its own result, since packets can fail one by one
// while the others succeed. Offset counts from the start of the transfer buffer: three packets of
// 1024 bytes have the offsets 0, 1024 and 2048. For IN transfers Length receives the bytes that
// arrived, so the data in the buffer can have gaps.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20, "USBD_PIPE_INFORMATION layout");
// Includes one pipe record: 24 + 24. The size formulas further down subtract that record again, so
// they depend on this number and on the 24 bytes of a pipe record.
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "USBD_INTERFACE_INFORMATION layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "USBD_INTERFACE_INFORMATION layout");
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16, "USBD_INTERFACE_LIST_ENTRY layout");
static_assert(offsetof(USBD_INTERFACE_LIST_ENTRY, Interface) == 8, "USBD_INTERFACE_LIST_ENTRY layout");
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12, "USBD_ISO_PACKET_DESCRIPTOR layout");

// ---------------------------------------------------------------- URB
struct _URB;

// Common start of every request form, which is why Function and Status can be read through
// UrbHeader whatever the rest holds. Length is 16 bits wide, so a request block cannot exceed
// 65535 bytes. The members end at 20 and are padded to 24 by the alignment of the pointer.
struct _URB_HEADER {
    USHORT Length;  // bytes of the whole request block
    USHORT Function;
    // Written by the bus driver. It is more exact than the status of the IRP that carried the
    // request, so look here to tell a stall from a cancellation or a vanished device.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;  // the bus driver's; the caller leaves it alone
    ULONG UsbdFlags;
};

// The host controller driver's scratch area inside transfer requests.
struct _URB_HCD_AREA {
    // Eight pointers, 64 bytes. The caller neither reads nor writes them, but they must be present
    // in the block, as the fields behind them are found at fixed offsets.
    PVOID Reserved8[8];
};

// Changes the alternate setting of one interface while the others keep theirs. The size is 24 + 8
// + 48 = 80 with one pipe record, and more pipe records follow the end of the structure when the
// setting has more endpoints.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// A null ConfigurationDescriptor puts the device into the unconfigured state.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    // Returned by the bus driver when the configuration is selected. Keep it, because a later
    // select-interface request has to pass it back.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // the first of one record per interface, back to back
};

// Used by functions that act on a pipe as a whole and move no data, such as abort and reset. The
// last member ends at 36 and the block is padded to 40 bytes, the size to put into Length.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

// The change is signed: the frame can be made longer or shorter relative to its present length.
struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

// FrameNumber is an output. A caller that schedules isochronous transfers itself adds a lead to it
// to get a StartFrame that still lies in the future when the request reaches the controller.
struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// A control transfer whose setup stage the caller writes out in full. Size: 64 bytes up to the
// scratch area, 64 bytes of scratch and 8 bytes of setup packet make 136.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// Differs from the plain control transfer in one place: Timeout takes the position of UrbLink.
// Four bytes of padding after it keep the scratch area at offset 64, so both forms are 136 bytes
// long. Do not set UrbLink through the other form, as it would overwrite the timeout.
struct _URB_CONTROL_TRANSFER_EX {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    ULONG Timeout;  // milliseconds; 0 = none
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

// TransferBufferLength: in, the buffer's size; out, the bytes moved.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;  // used when TransferBufferMDL is null
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

// A bulk-style transfer head followed by a packet table of variable length. IsoPacket starts at
// offset 140 and the first entry ends at 152; further entries continue behind the structure, so
// the block must be sized with GET_ISO_URB_SIZE.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    // Number of packets that completed with an error. A successful header status does not prove
    // that each packet arrived, so the IsoPacket entries have to be looked at as well.
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// The last 8 bytes lie where SetupPacket lies in a control transfer. Index at 130 and
// DescriptorType at 131 form wValue with the type in the high byte, and LanguageId at 132 is
// wIndex. For string 2 in language 0x0409 the bytes at 130 to 133 are 02 03 09 04.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters for string descriptors only; for other types it is zero.
    USHORT LanguageId;
    USHORT Reserved2;
};

// The answer is a 16-bit status word, so the buffer has to hold 2 bytes. Index names the interface
// or endpoint asked about and is zero for the device.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// Has no data stage, so the places of the buffer fields are reserved. FeatureSelector at 130 and
// Index at 132 match wValue and wIndex of a setup packet.
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// The bus driver forms bmRequestType from the function (class or vendor,
// recipient) and the direction flag; RequestTypeReservedBits fills the rest.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    // The tail again follows the setup packet: request type at 128, Request at 129, Value at 130,
    // Index at 132. The word at 134 is reserved, as the data length comes from
    // TransferBufferLength.
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // Must carry the direction: USBD_TRANSFER_DIRECTION_IN for data coming from the device. Left
    // at zero the request counts as OUT, and a read would be sent with the wrong request type.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// The device answers with one byte, the current alternate setting of the given interface.
// Interface lies at offset 132, the position of wIndex.
struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Interface;
    USHORT Reserved2;
};

// The device answers with one byte, the bConfigurationValue now in force, or 0 when it is
// unconfigured. Nothing has to be selected, so the whole setup area is reserved.
struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

// All request forms share the same memory, and Function decides which one is valid. A plain URB
// variable suits the fixed-size forms only. Selecting two interfaces with three pipes in total
// needs 160 bytes, more than the 152 of the union, so such requests are allocated by computed
// size.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_CONTROL_TRANSFER_EX UrbControlTransferEx;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
    };
} URB, *PURB;

static_assert(sizeof(struct _URB_HEADER) == 24, "_URB_HEADER layout");
static_assert(offsetof(struct _URB_HEADER, Status) == 4, "_URB_HEADER layout");
static_assert(offsetof(struct _URB_HEADER, UsbdDeviceHandle) == 8, "_URB_HEADER layout");
static_assert(offsetof(struct _URB_HEADER, UsbdFlags) == 16, "_URB_HEADER layout");
static_assert(sizeof(struct _URB_HCD_AREA) == 64, "_URB_HCD_AREA layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24,
              "_URB_SELECT_CONFIGURATION layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32,
              "_URB_SELECT_CONFIGURATION layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "_URB_SELECT_CONFIGURATION layout");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "_URB_SELECT_CONFIGURATION layout");
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "_URB_SELECT_INTERFACE layout");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "_URB_PIPE_REQUEST layout");
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == 24, "_URB_PIPE_REQUEST layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags) == 32, "bulk transfer layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36, "bulk transfer layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 40, "bulk transfer layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48, "bulk transfer layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, hca) == 64, "bulk transfer layout");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk transfer layout");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "_URB_CONTROL_TRANSFER layout");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER_EX) == 136, "_URB_CONTROL_TRANSFER_EX layout");
static_assert(sizeof(struct _URB_ISOCH_TRANSFER) == 152, "_URB_ISOCH_TRANSFER layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36,
              "descriptor request layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "descriptor request layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131, "descriptor request layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132, "descriptor request layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32, "class request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits) == 128,
              "class request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129, "class request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130, "class request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132, "class request layout");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "class request layout");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136, "feature request layout");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136, "status request layout");
static_assert(sizeof(URB) == 152, "URB: the isochronous request is the largest");

// ---------------------------------------------------------------- request sizes
// A select-configuration or select-interface request holds one interface
// record per interface and one pipe record per pipe; each interface record
// already contains one pipe record.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - \
     sizeof(USBD_PIPE_INFORMATION))
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    (sizeof(struct _URB_SELECT_CONFIGURATION) + ((totalInterfaces)-1) * sizeof(USBD_INTERFACE_INFORMATION) + \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes)-1) * sizeof(USBD_PIPE_INFORMATION))
#define GET_ISO_URB_SIZE(n) (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n))

// ---------------------------------------------------------------- request builders
// Statement macros, as the platform's: each sets only the fields it names, so
// the caller starts from zero-filled storage.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link) \
    { \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER; \
        (urb)->UrbHeader.Length = (length); \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle); \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags); \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength); \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL); \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer); \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link); \
    }

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link) \
    { \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE; \
        (urb)->UrbHeader.Length = (length); \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength); \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL); \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer); \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType); \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex); \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId); \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link); \
    }

// cmd is a URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* code.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, transferBuffer, \
                              transferBufferMDL, transferBufferLength, link) \
    { \
        (urb)->UrbHeader.Function = (cmd); \
        (urb)->UrbHeader.Length = (length); \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength); \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL); \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer); \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits); \
        (urb)->UrbControlVendorClassRequest.Request = (request); \
        (urb)->UrbControlVendorClassRequest.Value = (value); \
        (urb)->UrbControlVendorClassRequest.Index = (index); \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags); \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link); \
    }

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
    { \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION; \
        (urb)->UrbHeader.Length = (length); \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    }

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
    { \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE; \
        (urb)->UrbHeader.Length = (length); \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting); \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber); \
        (urb)->UrbSelectInterface.Interface.Length = \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE)); \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle); \
    }

#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link) \
    { \
        (urb)->UrbHeader.Function = (op); \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST); \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector); \
        (urb)->UrbControlFeatureRequest.Index = (index); \
        (urb)->UrbControlFeatureRequest.UrbLink = (link); \
    }

// ---------------------------------------------------------------- internal control codes (METHOD_NEITHER)
// Argument1 of the stack location carries the URB or the code's own argument.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN

#define USB_SUBMIT_URB 0
#define USB_RESET_PORT 1
#define USB_GET_ROOTHUB_PDO 3
#define USB_GET_PORT_STATUS 4
#define USB_ENABLE_PORT 5
#define USB_GET_HUB_COUNT 6
#define USB_CYCLE_PORT 7
#define USB_GET_HUB_NAME 8
#define USB_IDLE_NOTIFICATION 9
#define USB_GET_BUS_INFO 264
#define USB_GET_CONTROLLER_NAME 265
#define USB_GET_BUSGUID_INFO 266
#define USB_GET_PARENT_HUB_INFO 267

#define IOCTL_INTERNAL_USB_SUBMIT_URB CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_RESET_PORT CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_ROOTHUB_PDO, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_ENABLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_ENABLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_COUNT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_CYCLE_PORT CTL_CODE(FILE_DEVICE_USB, USB_CYCLE_PORT, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_HUB_NAME CTL_CODE(FILE_DEVICE_USB, USB_GET_HUB_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION \
    CTL_CODE(FILE_DEVICE_USB, USB_IDLE_NOTIFICATION, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_BUS_INFO CTL_CODE(FILE_DEVICE_USB, USB_GET_BUS_INFO, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_CONTROLLER_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PARENT_HUB_INFO, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Checks the composition: device type 0x22 shifted left by 16, access 0, function 0 and
// METHOD_NEITHER, which is 3. One code is enough to notice a wrong CTL_CODE or device type.
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "IOCTL_INTERNAL_USB_SUBMIT_URB");

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED 0x00000001
// Independent of the enabled bit, so test each by itself. A value of 0x2 means the device is
// attached but its port is disabled, a state that a port reset may cure; 0x3 means attached and
// enabled.
#define USBD_PORT_CONNECTED 0x00000002

// ---------------------------------------------------------------- USBD library (usbd.sys)
ZORV_EXTERN_C_BEGIN

// Builds a select-configuration request for the interfaces of the list (ended
// by an entry with a null InterfaceDescriptor), with room for every pipe of
// each, and points each entry's Interface at its record inside the request.
// Null when no pool is left. The request comes from non-paged pool under the
// library's own tag: free it with ExFreePool.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// The first interface descriptor at or after StartPosition inside the
// configuration's descriptor set that matches every argument other than -1.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// The first descriptor of DescriptorType at or after StartPosition inside
// DescriptorBuffer's TotalLength bytes.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Both parse routines include StartPosition in their search. To continue behind a match, pass its
// address plus its bLength, or the same descriptor is found again. The results point into the
// caller's descriptor buffer, which therefore has to outlive them.
ZORV_EXTERN_C_END
