// The zorvport command: runs the driver on the kernel host, on the real clock.
//
//   zorvport run [--pcap PATH] [--settings FILE.reg] [--export FILE.reg]
//                    load the driver, plug the simulated instrument in, query
//                    it through the link (identity, a large binary block, the
//                    error queue), write the URB trace as a pcap file, unplug,
//                    unload with the host's leak check
//   zorvport help
#include "host/host.h"
#include "usbsim/main_job.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: zorvport run [--pcap PATH] [--settings FILE.reg] [--export FILE.reg] | help\n"
                 "  run   load the driver on the kernel host, plug the simulated USBTMC instrument in,\n"
                 "        send \"*IDN?\" and a %zu-byte binary-block query through the link and print\n"
                 "        the answers, the error queue, the event log and pool accounting; write the\n"
                 "        URB trace as a pcap file; unplug and unload with the leak check\n"
                 "  --pcap PATH          where the trace goes (default %s)\n"
                 "  --settings FILE.reg  import a registry file before plugging in, e.g. values of\n"
                 "                       the instrument's hardware key such as \"ReadBufferSize\";\n"
                 "                       a malformed file is refused with its line number\n"
                 "  --export FILE.reg    write the instrument's hardware key after the run\n",
                 usbsim::kMainJobBlockBytes, usbsim::kDefaultPcapPath);
}

// False (with a message) on an unknown option or one without its value.
bool ParseRunOptions(int argc, char** argv, usbsim::MainJobOptions* options)
{
    for (int i = 2; i < argc; i++) {
        std::string* target = std::strcmp(argv[i], "--pcap") == 0       ? &options->pcapPath
                              : std::strcmp(argv[i], "--settings") == 0 ? &options->settingsPath
                              : std::strcmp(argv[i], "--export") == 0   ? &options->exportPath
                                                                         : nullptr;
        if (target == nullptr) {
            std::fprintf(stderr, "zorvport: unknown option \"%s\"\n", argv[i]);
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "zorvport: %s needs a file name\n", argv[i]);
            return false;
        }
        *target = argv[++i];
    }
    return true;
}

int Run(const usbsim::MainJobOptions& options)
{
    host::HostOptions host;
    host.clock = host::ClockMode::Real;
    host.mainThreadName = "zorvport";
    host::Initialize(host);
    const bool ok = usbsim::RunMainJob(options, stdout);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "run") == 0) {
        usbsim::MainJobOptions options;
        if (!ParseRunOptions(argc, argv, &options)) {
            Usage(stderr);
            return 2;
        }
        return Run(options);
    }
    std::fprintf(stderr, "zorvport: unknown command \"%s\"\n", argv[1]);
    Usage(stderr);
    return 2;
}
