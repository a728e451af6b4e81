/*
 * Plays a hand that speaks protobuf on a pseudo-terminal, for tests to talk to. One thread reads
 * the line, cuts whole frames out of the byte stream, logs each one and serves those addressed to
 * this hand; the answer is built from a stored state that commands change, then sent through the
 * fault settings. Test threads share the state, faults, log and reply count with that thread under
 * mutex_, and changed_ wakes those waiting for a count.
 */
#include "sim/proto_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proto/decoder.h"
#include "proto/frame.h"
#include "proto/requests.h"

namespace torva::sim {

namespace pb = proto::pb;

namespace {

// Bytes kept while no whole request frame is in; more is line noise.
constexpr size_t kMaxPending = 4096;

} // namespace

ProtoServer::ProtoServer(HandModel &model, uint8_t slave) : model_(model), slave_(slave) {
    // Started in the body, when the members that run() uses are already constructed.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ProtoServer::~ProtoServer() {
    // The stop is requested before the wake, so that a pause() cut short by the wake sees it and
    // returns false. run() blocks in poll without a timeout, which a stop request alone does not
    // end.
    thread_.request_stop();
    line_.wake();
    thread_.join();
}

void ProtoServer::set_faults(ProtoFaults faults) {
    std::lock_guard lock(mutex_);
    // Faults stay in force for every later reply until replaced; reply() copies them and uses none
    // up.
    faults_ = std::move(faults);
}

ProtoHandState ProtoServer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ProtoServer::set_state(const ProtoHandState &state) {
    std::lock_guard lock(mutex_);
    // Replaces the whole state, so a command served between a caller's state() and set_state() is
    // overwritten.
    state_ = state;
}

std::vector<ProtoRequest> ProtoServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ProtoServer::replies_sent() const {
    std::lock_guard lock(mutex_);
    return replies_;
}

bool ProtoServer::wait_for_requests(size_t n, Clock::duration timeout) const {
    // n is a total since the server started, not a number of new requests; false means the timeout
    // passed first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ProtoServer::wait_for_replies(size_t n, Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return replies_ >= n; });
}

bool ProtoServer::pause(Clock::duration d, std::stop_token stop) {
    if (d <= Clock::duration::zero()) return !stop.stop_requested();
    pollfd fd{line_.wake_fd(), POLLIN, 0};
    // Rounded up, because a delay of 300 us cut to 0 ms would not wait at all; it becomes 1 ms.
    // Waiting on the wake descriptor lets the destructor end a long delay early.
    poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
    return !stop.stop_requested();
}

void ProtoServer::put(std::span<const uint8_t> bytes) {
    // The line takes a long reply in several writes.
    while (!bytes.empty()) {
        ssize_t n = write(line_.master_fd(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        // The line is full: wait up to a second for room, and drop the rest if none comes or the
        // server is being stopped.
        pollfd fds[2] = {{line_.master_fd(), POLLOUT, 0}, {line_.wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, 1000) <= 0 || fds[1].revents) return;
    }
}

void ProtoServer::run(std::stop_token stop) {
    // Kept across reads, so a frame that arrives in pieces is completed by later ones.
    std::vector<uint8_t> pending;
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{line_.master_fd(), POLLIN, 0}, {line_.wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        uint8_t buf[512];
        ssize_t n;
        while ((n = read(line_.master_fd(), buf, sizeof buf)) > 0) pending.insert(pending.end(), buf, buf + n);

        // Commands that get no reply may come back to back, several in one read:
        // each is served in turn.
        for (;;) {
            auto frame = proto::unpack_protobuf_frame(pending);
            if (!frame) {
                // Checked only when no whole frame is found: 4096 bytes are still kept, 4097 are
                // all dropped, including any frame begun among them.
                if (pending.size() > kMaxPending) pending.clear();
                break;
            }
            // Erases through the end of the frame, with any noise before it. With 3 stray bytes, a
            // 20-byte frame and 5 bytes of the next, 23 go and 5 stay for the next turn.
            auto at = std::search(pending.begin(), pending.end(), frame->frame.begin(), frame->frame.end());
            pending.erase(pending.begin(), at + static_cast<ptrdiff_t>(frame->frame.size()));
            ProtoRequest request{frame->source, frame->destination, std::move(frame->payload)};
            {
                // Logged whatever its address, and before it is served: when wait_for_requests()
                // returns, state() may not show the request's effect yet.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            changed_.notify_all();
            // A slave id below 10 does not count as an address of its own; such a hand is served
            // only through kModuleMtr.
            bool for_us =
                request.destination == proto::kModuleMtr || (request.destination >= 10 && request.destination == slave_);
            if (for_us) serve(request, stop);
        }
    }
}

void ProtoServer::serve(const ProtoRequest &request, std::stop_token stop) {
    std::vector<uint8_t> payload;
    {
        // The sender's module decides which message type the payload is decoded as. The lock ends
        // before reply(), which takes mutex_ itself and may pause for a long time.
        std::lock_guard lock(mutex_);
        auto &s = state_;
        if (request.source == proto::kModuleMcu) {
            auto in = proto::decode_as<pb::UMainToMtr>(request.payload);
            if (!in) return;
            if (in->has_mtr_cmd()) {
                const auto &t = in->mtr_cmd().expect_status();
                // Only a field of exactly six bytes is taken; an absent or shorter one leaves the
                // old values. Commanded values are stored as the feedback, so the simulated
                // fingers arrive at once.
                auto take = [](const std::string &from, std::array<uint8_t, 6> &to) {
                    if (from.size() == to.size()) std::copy(from.begin(), from.end(), to.begin());
                };
                take(t.positions(), s.positions);
                take(t.speeds(), s.speeds);
                take(t.currents(), s.currents);
                take(t.pwms(), s.pwms);
            }
            if (in->has_rs485_cfg()) {
                s.rs485_id = in->rs485_cfg().id();
                s.rs485_baudrate = in->rs485_cfg().baudrate();
            }
            // Commands were applied above, so whatever is answered here comes from the updated
            // state.
            pb::UMtrToMain out;
            if (in->has_bat_volt_req()) out.mutable_bat_volt_resp()->set_bat_volt(s.voltage);
            if (in->has_hand_type_req())
                out.mutable_hand_type_resp()->set_hand_type(
                    static_cast<pb::HandTypeEnum::HandType>(model_.identity(slave_).sku)); // same numbering
            if (in->has_button_req()) {
                out.mutable_button_event()->set_press_status(static_cast<pb::PressStatusEnum::PressStatus>(s.press_status));
                out.mutable_button_event()->set_timestamp(s.button_timestamp);
            }
            if (in->has_finger_status_req()) {
                auto *f = out.mutable_motor_feedback()->add_current_finger_status();
                f->set_positions(std::string(s.positions.begin(), s.positions.end()));
                f->set_speeds(std::string(s.speeds.begin(), s.speeds.end()));
                f->set_currents(std::string(s.currents.begin(), s.currents.end()));
                f->set_pwms(std::string(s.pwms.begin(), s.pwms.end()));
            }
            if (in->has_rs485_cfg_req()) {
                out.mutable_rs485_cfg_resp()->set_id(s.rs485_id);
                out.mutable_rs485_cfg_resp()->set_baudrate(s.rs485_baudrate);
            }
            // A response submessage takes up bytes even when its fields are zero, so size 0 means
            // that nothing was asked.
            if (out.ByteSizeLong() == 0) return; // a command: no answer
            payload = proto::encode_payload(out);
        } else if (request.source == proto::kModuleApp) {
            auto in = proto::decode_as<pb::UAppToMtr>(request.payload);
            if (!in) return;
            // Stored before the hand information is built, which then reports the new level;
            // without a hand-information request it gets no answer.
            if (in->factory_req().has_set_force_control_paras())
                s.force_level = in->factory_req().set_force_control_paras().force_level();
            if (!in->has_hand_info_req()) return;
            auto identity = model_.identity(slave_);
            pb::UMtrToApp out;
            auto *info = out.mutable_hand_info_resp();
            info->set_board_sn(identity.serial_number);
            info->set_fw_version(identity.firmware);
            info->set_bat_volt(s.voltage);
            info->mutable_force_control_paras()->set_force_level(
                static_cast<pb::ForceControlLevelEnum::ForceControlLevel>(s.force_level));
            payload = proto::encode_payload(out);
        } else {
            return;
        }
    }
    reply(request, payload, stop);
}

void ProtoServer::reply(const ProtoRequest &request, std::span<const uint8_t> payload, std::stop_token stop) {
    ProtoFaults f;
    {
        // One copy serves the whole reply: faults set during its delay apply from the next one.
        std::lock_guard lock(mutex_);
        f = faults_;
    }
    if (f.silent) return;
    // The span now points into f, which lives until the reply is written.
    if (f.payload) payload = *f.payload;
    // Addresses are swapped, so the hand answers under the one it was called by.
    auto frame = proto::msg_builder().pack_frame(payload, request.destination, request.source);
    if (!frame) return;
    // Flipped after packing, so the rest of the frame stays as packed.
    if (f.bad_crc) frame->back() ^= 0x01;
    std::vector<uint8_t> bytes = f.garbage;
    bytes.insert(bytes.end(), frame->begin(), frame->end());
    if (!pause(f.delay, stop)) return;
    if (f.split) {
        // Garbage counts towards the half: 4 bytes of it before a 21-byte frame split as 12 and
        // 13.
        size_t half = bytes.size() / 2;
        put(std::span(bytes).first(half));
        if (!pause(f.split_gap, stop)) return;
        put(std::span(bytes).subspan(half));
    } else {
        put(bytes);
    }
    {
        std::lock_guard lock(mutex_);
        // Counted only after the writing; silent replies and those a stop cuts off in a pause are
        // not.
        ++replies_;
    }
    changed_.notify_all();
}

} // namespace torva::sim
