// The simulated hands' CAN bus behind a socket that carries SocketCAN frames,
// for host programs whose CAN callbacks drive a bus themselves.
//
// A client connects to a Unix seqpacket socket and exchanges one frame per
// packet, laid out as Linux's raw CAN sockets lay them out: a struct
// can_frame (16 bytes) for CAN 2.0, a struct canfd_frame (72 bytes) for CAN
// FD, the identifier with CAN_EFF_FLAG when it is extended. A host program
// therefore reads and writes it with the same code as a raw CAN socket on a
// real interface. CAN 2.0 frames go to the hand's CAN 2.0 personality, CAN FD
// frames to its Modbus-in-CAN-FD personality; their replies come back as
// frames of the same kind. One client at a time; the next connects once it
// has gone.
//
//   sim::HandModel model;  model.add_slave(1, HARDWARE_TYPE_VORN2_BASIC);
//   sim::CanSim can2(model, sim::CanSim::Personality::Can2);
//   sim::CanSim canfd(model, sim::CanSim::Personality::CanFd);
//   sim::CanSocketServer bus(can2, canfd, "/tmp/hand.sock");
#pragma once

#include <string>
#include <thread>

#include "sim/can_sim.h"

namespace torva::sim {

class CanSocketServer {
  public:
    // Listens at `path` (replacing a socket file left there); throws
    // std::system_error. The buses must outlive the server.
    CanSocketServer(CanSim &can2, CanSim &canfd, std::string path);
    // Stops serving and removes the socket file.
    ~CanSocketServer();
    CanSocketServer(const CanSocketServer &) = delete;
    CanSocketServer &operator=(const CanSocketServer &) = delete;

    const std::string &path() const { return path_; }

  private:
    void run(std::stop_token stop);
    // Serves one client until it goes away or the server stops.
    void serve(int client, std::stop_token stop);
    // Puts the frames due by now on the client's socket; false when it failed.
    bool forward_due(int client);

    CanSim &can2_;
    CanSim &canfd_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::jthread thread_; // last: starts after everything it uses
};

} // namespace torva::sim
