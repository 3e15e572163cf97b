// The driver and its instruments on the kernel host for the terminal and the
// bridge: the product driver loaded, the simulated instruments plugged in,
// the COM port found through the SERIALCOMM map and opened with CreateFileW,
// and what a person does with it (commands and answers under serial
// time-outs, unplug, re-plug, suspend, resume, status), then unplug and
// unload with the host's leak check. Only the Win32-style user API touches
// the port.
//
// Runs on the host's main thread of an initialised host (StartHost); its
// time-outs and answer times go by the host's clock.
#pragma once

#include "host/core/host.h"
#include "host/user/win32.h"
#include "tools/real_instruments.h"
#include "usbsim/tmc_device.h"
#include "usbsim/usbsim.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct InstrumentOptions {
    usbsim::TmcDeviceConfig config;  // vendor, product, speed, serial number
    uint32_t answerDelayMs = 0;      // an answer is ready this long after its request
    unsigned count = 1;              // instruments plugged in, serial numbers counted up from the first
    std::string portName;            // the COM port to open; empty: the first instrument's
    // Set: the real USB instruments this filter matches (--usb) instead of
    // the simulated ones; config, answerDelayMs and count do not apply.
    std::optional<usbreal::DeviceFilter> usb;
};

// Starts the kernel host as every subcommand runs it, the calling thread its
// main thread: on the real clock, or the terminal's on the virtual one
// (ZORV_CLOCK=virtual, where waits take no wall time).
void StartHost(host::ClockMode clock = host::ClockMode::Real);

// The bulk packet size of instruments plugged with these options.
unsigned BulkPacketBytes(const InstrumentOptions& options);

struct Answer {
    std::string bytes;
    bool complete = false;     // a line end, or a whole block and its line end
    bool interrupted = false;  // the reader stopped it
    double seconds = 0;        // from the request to the last byte
};

class Session {
public:
    explicit Session(std::FILE* log) : mLog(log) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Before Start: the port is opened for overlapped I/O, so that one
    // thread may wait in a read while another writes (a handle opened
    // without it serves one request at a time, as the platform's do).
    void UseOverlappedIo() { mOverlapped = true; }

    // Loads the driver, plugs the instruments and opens the port, the URB
    // trace streamed to pcapPath (empty: none); false with *error (what
    // failed, with the status or Win32 error).
    bool Start(const InstrumentOptions& options, const std::string& pcapPath, std::string* error);
    const std::u16string& PortName() const { return mPortName; }
    HANDLE Port() const { return mPort; }
    bool PortOpen() const { return mPort != INVALID_HANDLE_VALUE; }
    bool Plugged() const;
    bool RealInstrument() const { return mReal != nullptr; }
    bool StaticPort() const;  // the first instrument's "StaticDeviceObject": the port stays while it is away
    const std::u16string& InstancePath() const { return mInstancePath; }

    // WriteFile of all of text within timeoutMs; false with *error.
    bool Write(std::string_view text, unsigned timeoutMs, std::string* error);
    // SetCommTimeouts, made only when they differ from the ones set last.
    bool SetTimeouts(const COMMTIMEOUTS& timeouts);
    // WriteFile of all of text under the time-outs set last.
    bool Send(std::string_view text, std::string* error);
    // ReadFile and WriteFile of the port, waited for. With overlapped I/O
    // each thread but the session's own passes an event of its own.
    BOOL PortRead(void* buffer, DWORD size, DWORD* got, HANDLE event = nullptr);
    BOOL PortWrite(const void* bytes, DWORD size, DWORD* put, HANDLE event = nullptr);
    // The bytes that end a command at the instrument: the link's rule
    // ("TxTerminationType" of the first instrument's hardware key): "\n",
    // "\r", "\r\n" or "\n\r".
    std::string Terminator() const;

    // Ends an answer that may still be coming and drops what of it arrives,
    // so that no stale byte reaches the next command's answer. Begin sends
    // an empty command (the terminator alone), which makes the link abort
    // an outstanding answer before it sends it, and drops what has arrived;
    // it returns at once. Finish waits until that command has left the port
    // (the abort is over then, and the aborted answer's bytes, which still
    // reach the port, have arrived) and drops what arrived meanwhile.
    bool BeginDiscard(std::string* error);
    bool FinishDiscard(std::string* error);
    // Reads an answer: waits up to timeoutMs for its first bytes and as long
    // for each next ones; progress(received, expected) while a block arrives.
    // Returns early, with interrupted set, once *stop holds (Ctrl-C).
    Answer ReadAnswer(unsigned timeoutMs, const std::function<void(size_t, size_t)>& progress = {},
                      const std::atomic<bool>* stop = nullptr);

    // The terminal's commands; each prints what happened to the log, false
    // when it failed or does not apply now (a real instrument is unplugged
    // and plugged in by hand).
    bool Unplug();
    bool Replug();
    bool Suspend();
    bool Resume();
    std::string Status() const;
    void ClosePort();
    // Opens the port again (after a non-static port went away with its instrument).
    bool Reopen(std::string* error);

    // Prints the event-log entries written since the last call, rendered
    // from the driver's message table.
    void PrintNewEvents();

    // Closes the port, unplugs, ends the URB trace and unloads with the leak
    // check. False when the trace could not all be written.
    bool Finish();

private:
    bool OpenPort(std::string* error);
    bool ChoosePort(const std::string& asked, std::string* error);
    static COMMTIMEOUTS ReadTimeouts(unsigned timeoutMs, bool stoppable = true);
    std::string PresenceStatus() const;
    std::string PortStatus() const;
    std::string SettingsStatus() const;

    std::FILE* mLog;
    PDRIVER_OBJECT mDriver = nullptr;
    std::unique_ptr<usbsim::UsbBus> mBus;
    std::vector<std::shared_ptr<usbsim::TmcDevice>> mDevices;
    std::vector<usbsim::PluggedDevice> mPluggedDevices;
    std::unique_ptr<RealInstruments> mReal;  // with --usb, in place of mBus and mDevices
    bool mPlugged = false;
    std::u16string mInstancePath;  // the first instrument's, whose hardware key Status shows
    std::u16string mPortName;
    HANDLE mPort = INVALID_HANDLE_VALUE;
    size_t mEventsShown = 0;
    std::string mPcapPath;  // where the URB trace streams; empty: nowhere
    bool mOverlapped = false;
    COMMTIMEOUTS mTimeouts = {};  // the port's, as set last (valid while mTimeoutsSet)
    bool mTimeoutsSet = false;
    HANDLE mIoEvent = nullptr;  // the session's own thread's, with overlapped I/O
    unsigned mPacketBytes = 512;
};

}  // namespace tools
