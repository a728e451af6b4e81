#include "sim/rtu_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "sim/serial_bootloader.h"

namespace torva::sim {

RtuServer::RtuServer(HandModel &model) : model_(model) {
    line_.serve_on_library_clock();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RtuServer::~RtuServer() {
    thread_.request_stop();
    line_.wake();
    thread_.join();
}

uint32_t RtuServer::line_rate() const { return line_.line_rate(); }

void RtuServer::send_raw(std::span<const uint8_t> bytes) { (void)!write(line_.master_fd(), bytes.data(), bytes.size()); }

void RtuServer::note_reply(Clock::time_point first, Clock::time_point end) {
    std::lock_guard lock(record_mutex_);
    replies_on_line_.emplace_back(first, end);
}

void RtuServer::note_written(Clock::time_point written) {
    std::lock_guard lock(record_mutex_);
    written_.push_back(written);
}

size_t RtuServer::bytes_over_replies() const {
    std::lock_guard lock(record_mutex_);
    size_t n = 0;
    for (const auto w : written_)
        n += std::ranges::any_of(replies_on_line_, [&](const auto &r) { return r.first <= w && w < r.second; });
    return n;
}

void RtuServer::run(std::stop_token stop) {
    std::vector<uint8_t> in;                                    // bytes of requests not yet complete
    Clock::time_point last_input;                               // when the newest of them was written
    // Reply pieces by the time they go out, each with the latest time it may
    // still go out (a reply a loaded machine could not send in time is lost
    // instead, where the faults say so).
    struct Piece {
        std::vector<uint8_t> bytes;
        Clock::time_point latest;
    };
    std::multimap<Clock::time_point, Piece> out;
    // A hand answers its requests in the order it took them: when each
    // slave's last reply goes out.
    std::array<Clock::time_point, 256> answered{};

    while (!stop.stop_requested()) {
        auto now = Clock::now();
        while (!out.empty() && out.begin()->first <= now) {
            auto &piece = out.begin()->second;
            if (now <= piece.latest) {
                ssize_t n = write(line_.master_fd(), piece.bytes.data(), piece.bytes.size()); // a full line drops bytes, like a UART
                if (n > 0) sent_ += static_cast<size_t>(n);
            }
            out.erase(out.begin());
        }

        // Sleep until input arrives, the next piece is due or a partial request expires.
        Clock::time_point wake = Clock::time_point::max();
        if (!out.empty()) wake = out.begin()->first;
        line_.set_due(wake);
        if (!in.empty()) wake = std::min(wake, last_input + kFrameGap);
        const auto ready = line_.wait(wake);
        if (ready.failed || ready.woken) break;

        // Until the replies to what is read here are queued, they are owed.
        PtyLine::Serving serving(line_);
        now = Clock::now();
        if (ready.input) {
            const size_t had = in.size();
            const size_t n = line_.read_into(in);
            received_ += n;
            if (n > 0) {
                // Silence is judged by when the bytes were written, as on a
                // wire: a partial request followed by a gap is dropped even
                // when this thread wakes only after the next request came.
                if (had > 0 && line_.written_at(n - 1) - last_input >= kFrameGap)
                    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(had));
                last_input = line_.written_at();
                for (size_t back = 0; back < n; ++back) note_written(line_.written_at(back));
            }
        }

        SerialBootloader *boot = bootloader_.load();
        if (boot && !in.empty() && boot->serial_active()) {
            boot->serial_input(in, line_, line_rate());
            in.clear();
        }
        while (size_t len = ModbusEngine::request_length(in)) {
            std::vector<uint8_t> frame(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
            in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(len));
            // When the library wrote the frame's last byte: the hand's clock.
            const Clock::time_point written = line_.written_at(in.size());
            auto ex = engine_.serve(model_, frame, Carrier::Rtu, line_rate(), written);
            if (!ex || ex->reply.empty()) continue;
            if (boot) boot->observe(ex->request);
            const Faults &f = ex->faults;
            if (f.before_reply) f.before_reply();
            ex->reply.insert(ex->reply.begin(), f.lead.begin(), f.lead.end());
            // A reply's delay counts from when the library wrote the
            // request, and it never overtakes an earlier reply of its hand.
            auto &last = answered[ex->request.slave];
            auto at = std::max(written + (f.late ? kLateReply : f.delay), last);
            // A paced reply crosses the line a byte at a time.
            const auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / std::max<uint32_t>(line_rate(), 1));
            const size_t step = f.paced ? 1 : f.chunk ? f.chunk : ex->reply.size();
            const Clock::duration gap = f.paced ? Clock::duration(byte_time) : Clock::duration(f.chunk_gap);
            const size_t pieces = (ex->reply.size() + step - 1) / step;
            // A byte reaches the library whole as it goes out here: it was
            // on the line for the byte's time before.
            note_reply(at - byte_time, at + (pieces - 1) * gap);
            for (size_t i = 0; i < ex->reply.size(); i += step, at += gap) {
                auto first = ex->reply.begin() + static_cast<ptrdiff_t>(i);
                out.emplace(at, Piece{std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(
                                                                   std::min(step, ex->reply.size() - i))),
                                      f.lost_if_late.count() > 0 ? at + f.lost_if_late : Clock::time_point::max()});
                last = at;
            }
        }
        line_.set_due(out.empty() ? Clock::time_point::max() : out.begin()->first);
        if (!in.empty() && now - last_input >= kFrameGap) in.clear();
    }
}

} // namespace torva::sim
