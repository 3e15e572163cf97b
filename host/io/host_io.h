// The I/O manager, PnP manager and loader as tests and tools see them: load
// and unload drivers, make devices appear and disappear, open files, send
// request packets the way the I/O manager builds them.
//
// Everything here runs at PASSIVE_LEVEL on a host thread (the test's main
// thread is one) and may block on dispatcher waits.
#pragma once

#include "platform/wdk.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct DevNode;
struct DevNodeDescription;

// ---------------------------------------------------------------- drivers
struct DriverImage {
    std::u16string name;                 // service name: \Driver\<name>, Services\<name>
    PDRIVER_INITIALIZE entry = nullptr;  // DriverEntry
    std::vector<std::u16string> ids;     // hardware or compatible IDs it is installed for
};

// Creates the driver object and calls DriverEntry with the service's
// registry path. On failure the driver object is gone again.
NTSTATUS LoadDriver(const DriverImage& image, PDRIVER_OBJECT* driverObject = nullptr);
// Calls the unload routine, deletes the driver object and checks for leaks:
// after the last loaded driver, host::LeakReport for the whole host; before,
// the driver's own device objects. A leak is the violation "leak at unload".
void UnloadDriver(PDRIVER_OBJECT driverObject);
std::vector<PDRIVER_OBJECT> LoadedDrivers();  // in load order

// ---------------------------------------------------------------- bus devices
// The per-PDO behaviour a bus supplies to the host's bus driver. Requests the
// bus does not take over are answered as a bus driver answers them:
// capabilities filled, unknown minor codes completed with the status they
// carry. Called at the IRQL the request arrives at (PASSIVE_LEVEL for PnP).
// Power requests are the bus driver's own: set-power and query-power
// succeed, others complete with the status they carry. Each one that reaches
// a PDO is the fault service "BusPower" (host::AddFault, host::CallCount): a
// planned fault completes it with the plan's status (default
// STATUS_UNSUCCESSFUL), as a bus that cannot change the device's power.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    // IRP_MN_QUERY_CAPABILITIES: the platform's defaults are filled in first.
    virtual void QueryCapabilities(DEVICE_CAPABILITIES& capabilities);
    // IRP_MJ_INTERNAL_DEVICE_CONTROL: the bus owns the packet (complete it,
    // or mark it pending and complete it later). Default: the status it
    // carries is replaced by STATUS_NOT_SUPPORTED.
    virtual NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp);
    // IRP_MN_START_DEVICE reached the PDO; the result completes it.
    virtual NTSTATUS Start(PDEVICE_OBJECT pdo);
    // IRP_MN_REMOVE_DEVICE reached the PDO (the bus stops serving it).
    virtual void Remove(PDEVICE_OBJECT pdo);
    // Any PnP minor code the bus driver has no answer of its own for
    // (IDs, texts, interfaces, relations): the bus owns the packet. Default:
    // completed with the status it carries.
    virtual NTSTATUS OtherPnp(PDEVICE_OBJECT pdo, PIRP irp);
};

// A bus device that records what reached it, for tests without a bus.
class TestPdo : public BusDevice {
public:
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onInternalDeviceControl;  // null: default answer
    NTSTATUS startStatus = STATUS_SUCCESS;
    bool surpriseRemovalOk = false;
    void QueryCapabilities(DEVICE_CAPABILITIES& capabilities) override;
    NTSTATUS InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override;
    NTSTATUS Start(PDEVICE_OBJECT pdo) override;
};

// The outcome of an arrival.
enum class Arrival {
    Started,      // AddDevice, START and QUERY_CAPABILITIES succeeded
    NoDriver,     // no loaded driver serves the device's IDs; the PDO stays without one
    AddFailed,    // AddDevice failed: the node is marked failed, no START sent
    StartFailed,  // START failed: the node is marked failed and REMOVE sent
};

// The bus creates a PDO for a device (finding or creating its device node
// by instance path); Plug then reports it: the matching driver's AddDevice,
// IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES, each sent to the top of the
// stack carrying STATUS_NOT_SUPPORTED.
PDEVICE_OBJECT CreatePdo(const DevNodeDescription& description, std::shared_ptr<BusDevice> bus);
Arrival Plug(PDEVICE_OBJECT pdo);
// CreatePdo and Plug in one call, for the common case.
PDEVICE_OBJECT PlugDevice(const DevNodeDescription& description, std::shared_ptr<BusDevice> bus,
                          Arrival* arrival = nullptr);
// The device has gone: IRP_MN_SURPRISE_REMOVAL, then IRP_MN_REMOVE_DEVICE
// once no file object is open on a device object of the stack (at once, or
// when the last one closes; a file whose create is still in the drivers
// counts until that create ends, failed or not). The PDO is deleted after its removal; hold a
// reference to look at it afterwards.
void Unplug(PDEVICE_OBJECT pdo);
// IoInvalidateDeviceRelations(pdo, BusRelations)'s work, for a driver that
// is a bus to its own children (the generic parent): once the PnP operation
// running on the stack ends, the PnP manager sends IRP_MN_QUERY_DEVICE_RELATIONS
// (BusRelations) and starts each PDO new in the answer as a child of this
// one. A child goes before its parent: an unplugged parent's children get
// their surprise removal first, and the parent's removal waits until every
// child is removed.
void InvalidateBusRelations(PDEVICE_OBJECT pdo);
PDEVICE_OBJECT ParentPdo(PDEVICE_OBJECT pdo);               // null for a device a bus back-end reported
std::vector<PDEVICE_OBJECT> ChildPdos(PDEVICE_OBJECT pdo);  // not referenced; in report order
// The present device nodes as a tree, one node a line: instance path, then
// indented its hardware IDs, compatible IDs and the service bound to it;
// children below their parent.
std::string DeviceTreeText();
// Deletes a PDO that no driver was ever added to, or that Plug never saw.
void DeletePdo(PDEVICE_OBJECT pdo);
DevNode* PdoDevNode(PDEVICE_OBJECT pdo);
bool IsRemoved(PDEVICE_OBJECT pdo);  // the stack has received IRP_MN_REMOVE_DEVICE

// The PnP manager's sequences on a started stack, each request sent to the
// top of the stack carrying STATUS_NOT_SUPPORTED as the platform starts them.
enum class PnpOutcome {
    Done,                   // the sequence ran to its end
    Vetoed,                 // a driver failed the query; the cancel followed
    VetoedOutstandingOpen,  // disable: a file object is open on the stack; the cancel followed
    StartFailed,            // rebalance: the start after the stop failed; the stack got REMOVE
    NotStarted,             // the stack is not started: nothing was sent
};
struct PnpResult {
    PnpOutcome outcome = PnpOutcome::NotStarted;
    NTSTATUS status = STATUS_SUCCESS;  // of the request that decided the outcome
};
// Resources rebalanced: query-stop, stop, start (a refused query-stop is
// followed by cancel-stop).
PnpResult Rebalance(PDEVICE_OBJECT pdo);
// A stop that another device's driver vetoed: query-stop, cancel-stop.
PnpResult CancelledStop(PDEVICE_OBJECT pdo);
// Disable in the device manager: query-remove, then remove; with a file
// object open on the stack the platform's "outstanding open" veto (cancel-
// remove instead). A disabled device stays plugged; Plug starts it again.
PnpResult Disable(PDEVICE_OBJECT pdo);
// A disable that another device vetoed: query-remove, cancel-remove.
PnpResult CancelledDisable(PDEVICE_OBJECT pdo);

// Sends a PnP request to the top of the PDO's stack carrying
// STATUS_NOT_SUPPORTED and waits for it; setup may fill the parameters.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {});
// The same for a power request of the given type and state.
NTSTATUS SendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);

// The capabilities the stack answered at arrival (IRP_MN_QUERY_CAPABILITIES).
DEVICE_CAPABILITIES ReportedCapabilities(PDEVICE_OBJECT pdo);

// PoSetPowerState's record of a device object.
POWER_STATE RecordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type);

// ---------------------------------------------------------------- system power
// The system's power state, as the host's power manager moves it:
//   Working -> Sleeping (Suspend, unless a stack refused the query)
//   Sleeping -> Working (Resume)
//   Working -> Off (Shutdown; one way)
//   Off -> Working (ResetSystemPower only: the next test's boot)
enum class SystemPower { Working, Sleeping, Off };

// What a transition came to: the first failure and the PDO of the stack that
// gave it (for identification only: not referenced), or STATUS_SUCCESS and
// null. STATUS_INVALID_DEVICE_STATE when the system is not in the state the
// transition starts from; nothing is sent then.
struct PowerOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT stack = nullptr;
};

// System power requests to every started stack, each waited for, with
// ShutdownType as SendPower sets it; pnp_power.cpp gives the order.
// Suspend: IRP_MN_QUERY_POWER S3 to each; on a refusal IRP_MN_SET_POWER S0 to
// those asked and the system stays working (the refusal is the outcome);
// otherwise IRP_MN_SET_POWER S3 to each. Resume: IRP_MN_SET_POWER S0 to each.
// Shutdown: IRP_MN_SET_POWER S5 to each, without a query. A failed set-power
// does not stop a transition; it is reported in the outcome.
PowerOutcome Suspend();
PowerOutcome Resume();
PowerOutcome Shutdown();
SystemPower CurrentSystemPower();
// After a shutdown, the system is working again for what follows; nothing is
// sent to the stacks.
void ResetSystemPower();

// ---------------------------------------------------------------- files and requests
// The value a driver parks in IoStatus.Status of a request it has not
// finished yet, if it has such a private marker (0: none). Completing a
// request with it, as with STATUS_PENDING, is the broken rule "request
// completed as still pending".
void SetIncompleteStatusMarker(NTSTATUS marker);

// Opens a file object on a device object (by pointer or by its name): the
// exclusive flag is checked, then IRP_MJ_CREATE goes to the top of its stack.
// Returns null and sets *status on failure.
PFILE_OBJECT OpenFile(PDEVICE_OBJECT device, NTSTATUS* status = nullptr);
PFILE_OBJECT OpenFile(std::u16string_view deviceName, NTSTATUS* status = nullptr);
// IRP_MJ_CLEANUP (the handle closes), then IRP_MJ_CLOSE once no request of
// the file is outstanding. Returns the cleanup status.
NTSTATUS CloseFile(PFILE_OBJECT file);
LONG OpenFileCount(PDEVICE_OBJECT device);  // open file objects on this device object

// A request as an application's call makes it: the I/O manager allocates
// the packet for the top of the stack and, for buffered transfers, a system
// buffer holding the input (and large enough for the output); direct
// transfers get an MDL over the caller's buffer.
struct Request {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    UCHAR minor = 0;
    ULONG ioControlCode = 0;                          // IRP_MJ_DEVICE_CONTROL / IRP_MJ_INTERNAL_DEVICE_CONTROL
    std::vector<uint8_t> input{};                     // write data or control input
    ULONG outputLength = 0;                           // read length or control output capacity
    PFILE_OBJECT file = nullptr;                      // referenced for the life of the packet
    std::function<void(PIO_STACK_LOCATION)> setup{};  // anything else of the first location
};

struct RequestResult {
    NTSTATUS returned = STATUS_PENDING;  // what IofCallDriver returned
    NTSTATUS status = STATUS_PENDING;    // IoStatus.Status at completion
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // the bytes copied back (Information of them)
};

// A request in flight: started, possibly cancelled, waited for. The packet
// stays allocated until the object is destroyed, so Cancel is always safe.
class PendingRequest {
public:
    struct State;
    ~PendingRequest();  // waits for completion first
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    NTSTATUS Returned() const { return mReturned; }
    bool Done() const;
    BOOLEAN Cancel();             // IoCancelIrp
    const RequestResult& Wait();  // blocks (a dispatcher wait) until completed
    PIRP Irp() const { return mIrp; }

private:
    friend std::unique_ptr<PendingRequest> StartRequest(PDEVICE_OBJECT, const Request&);
    PendingRequest() = default;
    std::shared_ptr<State> mState;
    PIRP mIrp = nullptr;
    NTSTATUS mReturned = STATUS_PENDING;
};

// Sends to the top of the stack of the device (or of the file's device).
std::unique_ptr<PendingRequest> StartRequest(PDEVICE_OBJECT device, const Request& request);
RequestResult SendRequest(PDEVICE_OBJECT device, const Request& request);

// ---------------------------------------------------------------- observation
size_t LiveIrpCount();
size_t LiveDeviceCount();  // device objects not deleted, and deleted ones still referenced

}  // namespace host
