// The protobuf hand's serial link: one request and its reply at a time.
//
//   ProtobufContext link(port, "/dev/ttyUSB0");
//   auto frame = encode_mcu_to_mtr(query, slave);              // proto/requests.h
//   auto payload = link.request(*frame, kMainBoardReplyTimeout);
//   auto reply = decode_as<pb::UMtrToMain>(*payload);          // proto/decoder.h
//
// Requests carry no identifier: a reply belongs to a request only by being
// the next frame on the line. Callers therefore hold their device lock across
// the whole exchange; the port's exchange mutex is taken for the write and
// again for the read, never across the pause between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/result.h"
#include "proto/frame.h"
#include "serial/serial_port.h"

namespace torva::proto {

// Time-outs of the two kinds of reply: the motor board answering the main
// board (UMtrToMain) and answering the app (UMtrToApp).
inline constexpr std::chrono::milliseconds kMainBoardReplyTimeout{300};
inline constexpr std::chrono::milliseconds kAppReplyTimeout{500};

// Pause between writing a request and reading its reply.
inline constexpr std::chrono::milliseconds kReplyPause{50};

// The most reply bytes one exchange collects: room for the longest frame.
inline constexpr size_t kReplyBufferSize = kMaxFrameLen;

class ProtobufContext {
  public:
    ProtobufContext(std::shared_ptr<SerialPort> port, std::string port_name);

    // Writes `frame` and returns the payload of the reply frame.
    //
    // Input left over on the line is discarded before the write. After the
    // pause the reply is read until a whole valid frame is in (stray bytes
    // before it are skipped) or `timeout` has passed since the read began;
    // time spent waiting for the port does not count. Errors: the port's
    // write or read error; "deadline has elapsed" when nothing arrived; "No
    // response received" when the line hung up before anything arrived; the
    // unpacking error ("Protobuf header not found", "Incomplete message: ...",
    // "CRC32 validation failed", ...) when bytes arrived but no valid frame;
    // "Request cancelled" on a stop request.
    Result<std::vector<uint8_t>> request(std::span<const uint8_t> frame, std::chrono::milliseconds timeout,
                                         std::stop_token stop = {});

    // Writes `frame`; no reply is read.
    Result<void> send(std::span<const uint8_t> frame);

    const std::string &port_name() const { return port_name_; }
    const std::shared_ptr<SerialPort> &port() const { return port_; }

  private:
    Result<void> write_frame(std::span<const uint8_t> frame);

    std::shared_ptr<SerialPort> port_;
    std::string port_name_;
};

} // namespace torva::proto
