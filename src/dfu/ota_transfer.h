// The protobuf OTA transfer of the Vorn1 hands, driven by the motor board's
// OTA responses: an enter-OTA response is answered with the firmware
// information (trailer size, version, CRC-32), a firmware-information
// response with the first chunk (at most 500 bytes), each firmware-data
// response with the chunk at the offset it asks for (at most 499 bytes), and
// a response with OK_FW_UPDATED completes the update. ERR_FW_CRC_CHECK and
// FATAL_OTA_DISABLED end it in Aborted, as does a chunk that cannot be read;
// other error statuses are logged (a firmware-data response that carries an
// offset gets that chunk again).
//
// Requests are written under the session lock, and only while this
// transfer's abort token is not stopped: once the update has completed or
// was aborted (stop_dfu), a late response changes no state and sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "dfu/dfu_session.h"
#include "dfu/firmware_file.h"
#include "dfu/transfer_port.h"
#include "proto/msg_parser.h"

namespace torva {

// Chunk sizes: the first chunk answers the firmware information, the others
// answer firmware-data responses.
inline constexpr uint64_t kOtaInfoChunk = 500;
inline constexpr uint64_t kOtaDataChunk = 499;

struct OtaTransferInputs {
    proto::MessageStream stream; // the decoded messages of the hand's replies
    OtaImageFile image;          // closed when the transfer ends
    std::stop_token abort;       // stopped by Completed, Aborted and stop_dfu
    std::shared_ptr<DfuSession> session;
    std::shared_ptr<TransferPort> port; // the requests go out here
    uint8_t slave = 0;
    // Before the firmware information, before the first chunk, and before a
    // chunk asked for at offset 0 (200 ms).
    std::chrono::milliseconds pause{200};
};

// The task body: handles the responses one at a time until the abort token
// is stopped or the stream ends or lags. A stream that ends or lags while the
// update is still running (its port failed, replies were lost) ends the
// update in Aborted with an Error line; a stop changes nothing on the way out.
void handle_protobuf_dfu_resp(OtaTransferInputs inputs);

} // namespace torva
