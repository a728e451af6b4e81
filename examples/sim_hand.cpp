// A simulated hand for the examples and for host programs of one's own: it
// serves one transport, prints where ("pty <path>" for a pseudo-terminal,
// "socket <path>" for a CAN socket) on its first line once it serves it, then
// runs until SIGINT or SIGTERM. Finger commands move the positions its motor
// status reports.
//
//   sim_hand [options]
//     (no transport option)  a Vorn2 hand on a Modbus RTU line (any rate)
//     --protobuf             a Vorn1 protobuf hand on its serial link
//     --zqwl                 a ZQWL USB-CAN adapter (on a pseudo-terminal)
//                            with the hand on its CAN 2.0 / CAN FD bus
//     --can-socket PATH      the hand's CAN bus behind a Unix socket that
//                            carries raw SocketCAN frames (see
//                            tests/sim/can_socket_server.h)
//     --slave ID             the hand's slave id (default 1; 10 with --protobuf)
//     --hardware-type CODE   its HardwareType (default 10, Vorn2Basic)
//     --bootloader           Vorn2 hands only: the hand has its bootloader,
//                            so a firmware update runs
//     --image-out FILE       with --bootloader: writes each image the hand
//                            received in a finished update to FILE
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "sim/can_sim.h"
#include "sim/can_socket_server.h"
#include "sim/dfu_bootloader.h"
#include "sim/hand_model.h"
#include "sim/motion_hand.h"
#include "sim/proto_server.h"
#include "sim/rtu_server.h"
#include "sim/zqwl_sim.h"

namespace {

using namespace torva::sim;

enum class Transport { Modbus, Protobuf, Zqwl, CanSocket };

struct Options {
    Transport transport = Transport::Modbus;
    std::string socket_path;
    std::optional<int> slave;
    int hardware_type = 10;
    bool bootloader = false;
    std::string image_out;
};

// A serial number of the hand's kind: the library takes a hand's hardware
// type from its serial number.
std::string serial_number(int hardware_type) {
    switch (hardware_type) {
    case 0:
    case 1: return "QVMRRDEMO0001";
    case 2: return "QVMTR1DEMO001";
    case 3: return "QVMERDEMO0001";
    case 4: return "QVMTR2DEMO001";
    case 11:
    case 12:
    case 13:
    case 14: return "QVXTRDEMO0001";
    default: return "QVXRDEMO0001";
    }
}

[[noreturn]] void usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--protobuf | --zqwl | --can-socket PATH] [--slave ID] [--hardware-type CODE]\n"
                 "          [--bootloader [--image-out FILE]]\n",
                 program);
    std::exit(2);
}

Options parse(int argc, char **argv) {
    static const option longs[] = {{"protobuf", no_argument, nullptr, 'p'},
                                   {"zqwl", no_argument, nullptr, 'z'},
                                   {"can-socket", required_argument, nullptr, 'c'},
                                   {"slave", required_argument, nullptr, 's'},
                                   {"hardware-type", required_argument, nullptr, 't'},
                                   {"bootloader", no_argument, nullptr, 'b'},
                                   {"image-out", required_argument, nullptr, 'o'},
                                   {nullptr, 0, nullptr, 0}};
    Options o;
    for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
        switch (c) {
        case 'p': o.transport = Transport::Protobuf; break;
        case 'z': o.transport = Transport::Zqwl; break;
        case 'c':
            o.transport = Transport::CanSocket;
            o.socket_path = optarg;
            break;
        case 's': o.slave = std::atoi(optarg); break;
        case 't': o.hardware_type = std::atoi(optarg); break;
        case 'b': o.bootloader = true; break;
        case 'o': o.image_out = optarg; break;
        default: usage(argv[0]);
        }
    }
    if (optind != argc || (o.slave && (*o.slave < 0 || *o.slave > 255)) || o.hardware_type < 0 ||
        o.hardware_type > 255 || (!o.image_out.empty() && !o.bootloader) ||
        (o.bootloader && o.transport == Transport::Protobuf))
        usage(argv[0]);
    return o;
}

} // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the server threads inherit the mask

    const bool protobuf = options.transport == Transport::Protobuf;
    const auto slave = static_cast<uint8_t>(options.slave.value_or(protobuf ? 10 : 1));
    HandModel model;
    const int hardware_type = protobuf ? 0 : options.hardware_type;
    model.add_slave(slave, static_cast<uint8_t>(hardware_type));
    model.set_identity(slave, {serial_number(hardware_type), "V2.0.9", 1, 0});
    MotionHand motion(model);
    DfuBootloader boot(model);

    // The one transport asked for; the others stay unbuilt.
    std::unique_ptr<RtuServer> line;
    std::unique_ptr<ProtoServer> proto;
    std::unique_ptr<ZqwlSim> zqwl;
    std::unique_ptr<CanSim> can2, canfd;
    std::unique_ptr<CanSocketServer> socket;
    switch (options.transport) {
    case Transport::Modbus:
        line = std::make_unique<RtuServer>(model);
        if (options.bootloader) line->set_bootloader(&boot);
        std::printf("pty %s\n", line->path().c_str());
        break;
    case Transport::Protobuf:
        proto = std::make_unique<ProtoServer>(model, slave);
        std::printf("pty %s\n", proto->path().c_str());
        break;
    case Transport::Zqwl:
        zqwl = std::make_unique<ZqwlSim>(model);
        if (options.bootloader) zqwl->can2().set_bootloader(&boot), zqwl->canfd().set_bootloader(&boot);
        std::printf("pty %s\n", zqwl->path().c_str());
        break;
    case Transport::CanSocket:
        can2 = std::make_unique<CanSim>(model, CanSim::Personality::Can2);
        canfd = std::make_unique<CanSim>(model, CanSim::Personality::CanFd);
        if (options.bootloader) can2->set_bootloader(&boot), canfd->set_bootloader(&boot);
        socket = std::make_unique<CanSocketServer>(*can2, *canfd, options.socket_path);
        std::printf("socket %s\n", socket->path().c_str());
        break;
    }
    std::fflush(stdout);

    // Until told to stop: every finished update's image is written out
    // (looked for ten times a second), and the request logs, which a long run
    // would grow without end, are dropped each second.
    size_t written = 0;
    const timespec tick{0, 100'000'000};
    for (unsigned ticks = 1;; ++ticks) {
        if (sigtimedwait(&stop, nullptr, &tick) >= 0) break;
        if (!options.image_out.empty() && boot.finished(slave) > written) {
            written = boot.finished(slave);
            const auto image = boot.image(slave);
            const std::string part = options.image_out + ".part"; // whole or not at all under the name
            std::ofstream(part, std::ios::binary)
                .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
            std::rename(part.c_str(), options.image_out.c_str());
        }
        if (ticks % 10 != 0) continue;
        model.log().clear();
        if (zqwl) zqwl->clear_log(), zqwl->can2().clear_requests(), zqwl->canfd().clear_requests();
        if (can2) can2->clear_requests(), canfd->clear_requests();
    }
    return 0;
}
