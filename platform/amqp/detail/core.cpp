/*
 * Runs the client side of AMQP 0-9-1 without touching a socket: received bytes enter through feed,
 * frames to send pile up in output_, and what happened is queued in events_ for the transport to
 * hand on. start queues the protocol header, then feed moves state_ through the handshake to Open,
 * answering the broker's methods as they come. Requests check the channel, append frames and, for
 * an RPC, note the one reply method awaited. Deliveries are gathered per channel until complete.
 * Nothing here locks, so the caller must serialise calls and access to both queues. Ended is
 * final.
 */
#include "platform/amqp/detail/core.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/amqp/detail/codec.hpp"

namespace platform::amqp::detail {
namespace {

constexpr std::size_t FRAME_HEADER = 7;    // type, channel, size
constexpr std::size_t FRAME_OVERHEAD = 8;  // header + frame-end octet
// Stands in when the options leave frame_max at 0, both for the size asked for in tuning and for
// the limit on frames received before tuning.
constexpr std::uint32_t DEFAULT_FRAME_MAX = 131072;
// Kept as unsigned char so that it compares equal to a received octet cast the same way. As a
// signed char, 0xCE would be -50 and would not match 206.
constexpr unsigned char FRAME_END = AMQP_FRAME_END;
// The length is given because the literal holds zero octets: built from the bare pointer, the view
// would stop after "AMQP".
constexpr std::string_view PROTOCOL_HEADER{"AMQP\x00\x00\x09\x01", 8};
// basic.ack: header, class and method, delivery tag, the `multiple` bit octet, frame end.
constexpr std::size_t ACK_FRAME_SIZE = FRAME_HEADER + 4 + 8 + 1 + 1;

// The codec below is big-endian, as AMQP puts integers on the wire: the bytes 01 02 read as 258.
// Going through unsigned char keeps a byte such as 0xFF from being sign-extended where plain char
// is signed. The caller must have checked that enough bytes are there.
std::uint16_t get16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}
std::uint32_t get32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Widened to 32 bits before shifting, since a top byte of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}
std::uint64_t get64(const char* p) { return (std::uint64_t{get32(p)} << 32) | get32(p + 4); }
void put16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}
void put32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}
void put64(char* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}

// Falls back to fixed text because amqp_method_name gives null for an unknown id, and a
// string_view must not be built from null.
std::string_view method_name(std::uint32_t id) {
    const char* name = amqp_method_name(id);
    return name ? name : "unknown method";
}

// A short printable excerpt of what a non-AMQP peer sent, for the error text.
std::string excerpt(std::string_view bytes) {
    // At most 40 input bytes are looked at. An unprintable byte such as 0x00 turns into the four
    // characters \x00, so the result stays within 160 characters.
    std::string out;
    for (char c : bytes.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out.push_back(c);
        } else if (c == '\r' || c == '\n') {
            out.append(c == '\r' ? "\\r" : "\\n");
        } else {
            out.append(fmt::format("\\x{:02x}", u));
        }
    }
    return out;
}

// Compares whole space-separated words, so a name inside a longer one does not count. With the
// list "AMQPLAIN EXTERNAL" and the word "PLAIN", the first word differs, nine characters are
// dropped, "EXTERNAL" differs too and the answer is false; a substring search would have said
// true. An empty list gives false.
bool has_word(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        const auto space = list.find(' ');
        if (list.substr(0, space) == word) return true;
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
    }
    return false;
}

}  // namespace

struct Core::Impl {
    // Free becomes Opening in open_channel, Open on open-ok, Closing in close_channel and Free
    // again on close-ok. A broker's channel.close takes Opening or Open straight to Free.
    enum class Slot : std::uint8_t { Free, Opening, Open, Closing };
    // Which content frame the channel needs next. While it is not None, a method frame on that
    // channel breaks the protocol, because content may not be interleaved with methods.
    enum class Stage : std::uint8_t { None, AwaitHeader, AwaitBody };

    // All that is remembered about one channel number. Resetting it to Channel{} frees the number
    // and drops the half-read message, unsettled tags and confirm mode with it, so nothing leaks
    // into the number's next use.
    struct Channel {
        Slot slot = Slot::Free;
        // Zero means no RPC is in flight. Replies carry no correlation id, so one at a time is all
        // that can be matched.
        std::uint32_t expected = 0;  // reply method of the RPC in flight
        Stage stage = Stage::None;
        bool discard = false;     // basic.return content: read and dropped
        bool oversized = false;   // a delivery above max_message_size: read past, then rejected
        bool no_ack = false;      // its consumer does not acknowledge, so nothing may be nacked
        bool confirming = false;  // confirm.select sent: the broker's basic.ack/nack settle publishes
        // For a kept message this stays the announced size; for a discarded one it counts down to
        // zero, which is why `announced` holds the original for the rejection event.
        std::uint64_t body_size = 0;
        std::uint64_t announced = 0;
        // Filled piecemeal: envelope fields from basic.deliver, properties from the content
        // header, then the body frame by frame. complete moves it out.
        Delivery pending;
        // Tags handed out and not yet acked or nacked, in the order (and so the rising order) the
        // broker delivered them, and the highest tag handed out so far.
        std::deque<std::uint64_t> unsettled;
        std::uint64_t last_delivered = 0;
    };

    Core& core;
    // Holds what librabbitmq decodes from one frame. It is recycled after the frame is handled, so
    // whatever must outlive the handler is copied out first.
    Pool decode_pool;
    // Holds tables and properties converted for sending. send_method recycles it, so values built
    // in it last no longer than the next method sent.
    Pool encode_pool;
    // Indexed by channel number, with entry 0 unused. Growing it in open_channel moves the
    // entries, so a Channel pointer or reference must not be held across that.
    std::vector<Channel> channels;
    // Set once the first byte has proved to be the start of a method frame, so the check for a
    // foreign peer is made at the start of the stream and not again.
    bool saw_bytes = false;
    // Where the basic.ack frame last appended to the output ends, and its channel; npos once
    // anything else has been appended. Every append goes through the core, and a transport that
    // takes the output empties it, so an equal size means that frame is still the output's last.
    std::size_t last_ack_end = std::string::npos;
    std::uint16_t last_ack_channel = 0;

    explicit Impl(Core& c) : core(c), decode_pool(4096), encode_pool(4096) {}

    // Null covers channel 0 and numbers the table has not grown to. A non-null result may still be
    // a Free entry, so callers look at the slot as well.
    Channel* channel(std::uint16_t id) {
        if (id == 0 || id >= channels.size()) return nullptr;
        return &channels[id];
    }

    // Before tuning there is no agreed size, so frames are accepted up to what we are going to ask
    // for, but no less than the protocol minimum. This is looser than frame_limit, which holds our
    // own frames to the minimum until then.
    std::uint32_t receive_limit() const {
        if (core.tuning_.frame_max != 0) return core.tuning_.frame_max;
        const std::uint32_t asked = core.options_.frame_max ? core.options_.frame_max : DEFAULT_FRAME_MAX;
        return std::max<std::uint32_t>(asked, AMQP_FRAME_MIN_SIZE);
    }

    // The first end wins: a later call changes neither the stored error nor the events, so one
    // ConnectionEnded is queued. The error is copied for later requests to report before it is
    // moved into the event.
    void end(Error error) {
        if (core.state_ == State::Ended) return;
        core.state_ = State::Ended;
        core.end_error_ = error;
        core.events_.push_back(ConnectionEnded{std::move(error)});
    }

    // The peer broke the protocol: tell it why (when it speaks AMQP at all) and end.
    void fail(std::uint16_t code, std::string text, bool tell_peer = true) {
        if (core.state_ == State::Ended) return;
        // In AwaitStart the peer has not yet sent a valid connection.start, so a close frame would
        // mean nothing to it. The frame is queued before end, so the transport still has to flush
        // the output after the connection ended.
        if (tell_peer && core.state_ != State::AwaitStart && core.state_ != State::Idle) {
            amqp_connection_close_t close{};
            close.reply_code = code;
            close.reply_text = bytes_of(text);
            (void)send_method(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
        }
        end(Error(ErrorKind::Protocol,
                  fmt::format("AMQP protocol error: {} {} - {}", code, reply_code_name(code), text), code));
    }

    // Until an end error is stored, which includes the handshake and the time after our own close
    // was queued, requests get the generic text.
    Error closed_error() const {
        if (core.end_error_) return *core.end_error_;
        return Error(ErrorKind::Closed, "connection is not open");
    }

    // Encodes one method frame straight into the output buffer.
    std::expected<void, Error> send_method(std::uint16_t ch, std::uint32_t id, void* method) {
        auto& out = core.output_;
        // Cleared before anything is appended, so the next basic_ack cannot mistake the new frame
        // for an ack it may widen. basic_ack sets it again after its own frame.
        last_ack_end = std::string::npos;
        const std::size_t start = out.size();
        // Room for the method's arguments once the frame overhead and the 4-byte method id are
        // taken off: 4096 - 8 - 4 = 4084 bytes at the minimum frame size.
        const std::size_t room = core.frame_limit() - FRAME_OVERHEAD - 4;
        int encoded = 0;
        // Grows the output to the largest frame possible, encodes in place and cuts it back to the
        // length used, with no temporary buffer. Returning `start` on failure drops the partial
        // frame and leaves earlier output as it was.
        out.resize_and_overwrite(start + FRAME_HEADER + 4 + room + 1, [&](char* p, std::size_t) {
            char* f = p + start;
            f[0] = AMQP_FRAME_METHOD;
            put16(f + 1, ch);
            put32(f + FRAME_HEADER, id);
            encoded = amqp_encode_method(id, method, amqp_bytes_t{room, f + FRAME_HEADER + 4});
            if (encoded < 0) return start;
            // The size field covers the method id and arguments but neither the header nor the
            // frame-end octet, and can be filled in only now that the encoded length is known.
            put32(f + 3, static_cast<std::uint32_t>(encoded) + 4);
            f[FRAME_HEADER + 4 + encoded] = static_cast<char>(FRAME_END);
            return start + FRAME_HEADER + 4 + static_cast<std::size_t>(encoded) + 1;
        });
        // Must come after encoding, as the method may point at tables built in this pool.
        encode_pool.recycle();
        if (encoded < 0) {
            return std::unexpected(Error(
                ErrorKind::Protocol, fmt::format("cannot encode {}: {} (too large for a frame of {} bytes?)",
                                                 method_name(id), amqp_error_string2(encoded), core.frame_limit())));
        }
        return {};
    }

    // The gate for requests on an open connection. With `rpc` set it also refuses a second RPC
    // while one is unanswered; publishes, acks, nacks and cancels pass false because they wait for
    // no reply. A channel still in Opening is refused too.
    std::expected<void, Error> check_channel(std::uint16_t ch, bool rpc) {
        if (core.state_ != State::Open) return std::unexpected(closed_error());
        Channel* c = channel(ch);
        if (c == nullptr || c->slot != Slot::Open) {
            return std::unexpected(Error(ErrorKind::Closed, fmt::format("channel {} is not open", ch)));
        }
        if (rpc && c->expected != 0) {
            return std::unexpected(Error(
                ErrorKind::Protocol, fmt::format("channel {} is still waiting for {}", ch, method_name(c->expected))));
        }
        return {};
    }

    // The awaited reply is noted only after the frame is queued, so a method that cannot be
    // encoded does not leave the channel waiting for an answer that would never come.
    std::expected<void, Error> rpc(std::uint16_t ch, std::uint32_t id, void* method, std::uint32_t reply) {
        if (auto ok = check_channel(ch, true); !ok) return ok;
        if (auto ok = send_method(ch, id, method); !ok) return ok;
        channels[ch].expected = reply;
        return {};
    }

    // ---- incoming ----

    void on_frame(std::uint8_t type, std::uint16_t ch, const char* payload, std::uint32_t size) {
        switch (type) {
            case AMQP_FRAME_HEARTBEAT:
                if (ch != 0) fail(AMQP_FRAME_ERROR, fmt::format("heartbeat frame on channel {}", ch));
                return;
            case AMQP_FRAME_METHOD:
                // The payload starts with the 4-byte method id; without this check, get32 would
                // read past the frame and size - 4 would wrap round to a huge length.
                if (size < 4) {
                    fail(AMQP_FRAME_ERROR, fmt::format("method frame of {} bytes is too short", size));
                    return;
                }
                on_method(ch, get32(payload), payload + 4, size - 4);
                decode_pool.recycle();
                return;
            case AMQP_FRAME_HEADER:
            case AMQP_FRAME_BODY:
                on_content(type, ch, payload, size);
                decode_pool.recycle();
                return;
            default: fail(AMQP_FRAME_ERROR, fmt::format("unknown frame type {}", type));
        }
    }

    // A null result means the connection has already been failed with the fitting code, so callers
    // just return. An unknown method and a malformed one are told apart for the peer's sake.
    void* decode(std::uint32_t id, const char* data, std::uint32_t size) {
        void* decoded = nullptr;
        const int rc =
            amqp_decode_method(id, &decode_pool.get(), amqp_bytes_t{size, const_cast<char*>(data)}, &decoded);
        if (rc < 0) {
            fail(rc == AMQP_STATUS_UNKNOWN_METHOD ? AMQP_NOT_IMPLEMENTED : AMQP_SYNTAX_ERROR,
                 rc == AMQP_STATUS_UNKNOWN_METHOD ? fmt::format("unknown method {:#010x}", id)
                                                  : fmt::format("malformed {}", method_name(id)));
            return nullptr;
        }
        return decoded;
    }

    void on_method(std::uint16_t ch, std::uint32_t id, const char* data, std::uint32_t size) {
        // The upper 16 bits of a method id are its class: connection.start is 0x000A000A, class
        // 10, while basic.ack is 0x003C0050, class 60. The connection class belongs on channel 0
        // and the other classes on the numbered channels; both mix-ups end the connection.
        const bool connection_class = (id >> 16) == AMQP_CONNECTION_CLASS;
        if (ch == 0 && !connection_class) {
            fail(AMQP_COMMAND_INVALID, fmt::format("{} on channel 0", method_name(id)));
            return;
        }
        if (ch != 0 && connection_class) {
            fail(AMQP_COMMAND_INVALID, fmt::format("{} on channel {}", method_name(id), ch));
            return;
        }
        if (ch == 0) {
            on_connection_method(id, data, size);
        } else {
            on_channel_method(ch, id, data, size);
        }
    }

    void on_connection_method(std::uint32_t id, const char* data, std::uint32_t size) {
        void* m = decode(id, data, size);
        if (m == nullptr) return;
        // Handled before the state switch because the broker may close at any stage, for example
        // to refuse a login while we await tuning.
        if (id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<amqp_connection_close_t*>(m);
            const auto code = close->reply_code;
            const std::string text(view_of(close->reply_text));
            amqp_connection_close_ok_t ok{};
            (void)send_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            // With our own close already queued the two have crossed, and the end counts as the
            // orderly one that was asked for. Otherwise the broker's code and text become the
            // error.
            if (core.state_ == State::Closing) {
                end(Error(ErrorKind::Closed, "connection closed"));
            } else {
                end(Error::from_reply(ErrorKind::ConnectionClosed, code, text, "connection closed by broker: "));
            }
            return;
        }
        switch (core.state_) {
            case State::AwaitStart:
                if (id == AMQP_CONNECTION_START_METHOD) return on_start(*static_cast<amqp_connection_start_t*>(m));
                break;
            case State::AwaitTune:
                if (id == AMQP_CONNECTION_TUNE_METHOD) return on_tune(*static_cast<amqp_connection_tune_t*>(m));
                if (id == AMQP_CONNECTION_SECURE_METHOD) {
                    return fail(AMQP_NOT_IMPLEMENTED, "the broker sent a SASL challenge; only PLAIN is supported");
                }
                break;
            case State::AwaitOpenOk:
                if (id == AMQP_CONNECTION_OPEN_OK_METHOD) {
                    // Requests are accepted from here on. feed compares the state before and after
                    // the frame and stops right behind this one.
                    core.state_ = State::Open;
                    core.events_.push_back(ConnectionOpened{core.tuning_});
                    return;
                }
                break;
            case State::Open:
                // We did not ask for connection.blocked notifications, but a broker may send them anyway.
                if (id == AMQP_CONNECTION_BLOCKED_METHOD || id == AMQP_CONNECTION_UNBLOCKED_METHOD) return;
                break;
            case State::Closing:
                if (id == AMQP_CONNECTION_CLOSE_OK_METHOD) {
                    end(Error(ErrorKind::Closed, "connection closed"));
                    return;
                }
                return;  // anything else crossing our close is moot
            default: break;
        }
        fail(AMQP_UNEXPECTED_FRAME,
             fmt::format("unexpected {} during the connection's {}", method_name(id), state_name()));
    }

    std::string_view state_name() const {
        switch (core.state_) {
            case State::AwaitStart: return "start";
            case State::AwaitTune: return "tuning";
            case State::AwaitOpenOk: return "opening";
            case State::Open: return "open state";
            case State::Closing: return "closing";
            default: return "end";
        }
    }

    void on_start(const amqp_connection_start_t& start) {
        // This check and the login checks run before start-ok is built, so credentials are not
        // sent to a broker that fails them.
        if (start.version_major != 0 || start.version_minor != 9) {
            return fail(AMQP_NOT_IMPLEMENTED, fmt::format("the broker speaks AMQP {}-{}, not 0-9-1",
                                                          start.version_major, start.version_minor));
        }
        const bool external = core.options_.external_auth;
        if (external && !has_word(view_of(start.mechanisms), "EXTERNAL")) {
            return fail(AMQP_NOT_IMPLEMENTED, fmt::format("the broker does not offer EXTERNAL login (it offers: {})",
                                                          view_of(start.mechanisms)));
        }
        if (!external && !has_word(view_of(start.mechanisms), "PLAIN")) {
            return fail(AMQP_NOT_IMPLEMENTED, fmt::format("the broker does not offer PLAIN login (it offers: {})",
                                                          view_of(start.mechanisms)));
        }
        // consumer_cancel_notify makes a deleted queue end its consumer's stream;
        // authentication_failure_close makes a refused login a connection.close with ACCESS_REFUSED
        // instead of a silent hang-up.
        FieldTable properties{
            {"product", std::string(core.options_.product)},
            {"platform", "C++"},
            {"capabilities", FieldTable{{"consumer_cancel_notify", true},
                                        {"authentication_failure_close", true},
                                        {"basic.nack", true},
                                        {"connection.blocked", false}}},
        };
        if (!core.options_.connection_name.empty()) {
            properties.set("connection_name", core.options_.connection_name);
        }
        // EXTERNAL sends an empty response: the broker takes the identity from the certificate.
        std::string response;
        // The PLAIN response is a zero octet, the user, a zero octet and the password; the part
        // before the first zero, an identity to act as, stays empty. A 4-character user and a
        // 6-character password make 2 + 4 + 6 = 12 bytes.
        if (!external) {
            response.reserve(2 + core.options_.user.size() + core.options_.password.size());
            response.push_back('\0');
            response.append(core.options_.user);
            response.push_back('\0');
            response.append(core.options_.password);
        }
        amqp_connection_start_ok_t ok{};
        ok.client_properties = to_amqp(properties, encode_pool.get());
        ok.mechanism = bytes_of(external ? "EXTERNAL" : "PLAIN");
        ok.response = bytes_of(response);
        ok.locale = bytes_of("en_US");
        core.state_ = State::AwaitTune;
        // An oversized start-ok is possible, since user-supplied names go into it and the frame
        // limit is still the minimum. Without it the handshake cannot go on, so the connection
        // ends.
        if (auto sent = send_method(0, AMQP_CONNECTION_START_OK_METHOD, &ok); !sent) {
            end(sent.error());
        }
    }

    void on_tune(const amqp_connection_tune_t& tune) {
        Tuning t;
        // A broker's 0 means no limit, which is mapped to 65535, the highest number 16 bits can
        // hold, so that the minimum below works.
        const std::uint16_t broker_channels = tune.channel_max == 0 ? 65535 : tune.channel_max;
        t.channel_max =
            core.options_.channel_max == 0 ? broker_channels : std::min(core.options_.channel_max, broker_channels);
        // Takes the smaller of both wishes, with 0 from the broker meaning no limit. Wanting
        // 131072 and offered 8192, it settles on 8192; offered 0, on 131072. The result is then
        // raised to the protocol minimum if below it.
        const std::uint32_t want = core.options_.frame_max ? core.options_.frame_max : DEFAULT_FRAME_MAX;
        t.frame_max = tune.frame_max == 0 ? want : std::min(want, tune.frame_max);
        t.frame_max = std::max<std::uint32_t>(t.frame_max, AMQP_FRAME_MIN_SIZE);
        // Either side's 0 yields to the other's value, else the smaller wins: a client can neither
        // switch off the broker's dead-peer detection nor stretch it.
        const std::uint16_t ours = core.options_.heartbeat.value_or(0);
        // Ours 60 against 30 gives 30; ours unset or 0 against 60 gives 60; ours 60 against 0
        // gives 60. Only when both are 0 is the result 0.
        t.heartbeat =
            ours == 0 || tune.heartbeat == 0 ? std::max(ours, tune.heartbeat) : std::min(ours, tune.heartbeat);
        // Stored before tune-ok is encoded, so from here on frame_limit and receive_limit both use
        // the agreed size.
        core.tuning_ = t;
        channels.clear();
        // One extra entry because channel 0 is not used: an agreed maximum of 2047 gives 65
        // entries, numbers 1 to 64, and a maximum of 10 gives 11. open_channel grows the table
        // beyond that on demand.
        channels.resize(std::min<std::size_t>(t.channel_max, 64) + 1);

        amqp_connection_tune_ok_t ok{};
        ok.channel_max = t.channel_max;
        ok.frame_max = t.frame_max;
        ok.heartbeat = t.heartbeat;
        if (auto sent = send_method(0, AMQP_CONNECTION_TUNE_OK_METHOD, &ok); !sent) return end(sent.error());
        amqp_connection_open_t open{};
        open.virtual_host = bytes_of(core.options_.vhost);
        open.capabilities = amqp_empty_bytes;
        open.insist = 0;
        core.state_ = State::AwaitOpenOk;
        // Queued right behind tune-ok, because tune-ok has no answer of its own to wait for.
        if (auto sent = send_method(0, AMQP_CONNECTION_OPEN_METHOD, &open); !sent) end(sent.error());
    }

    // The order of the checks matters: channel.close is answered in whatever slot the channel is,
    // then a Closing channel drops everything but close-ok, and only what is left is acted on.
    // Breaking out of the switch leads to the failure at the end, for methods that do not fit the
    // channel's state.
    void on_channel_method(std::uint16_t ch, std::uint32_t id, const char* data, std::uint32_t size) {
        Channel* c = channel(ch);
        if (c == nullptr || c->slot == Slot::Free) {
            return fail(AMQP_CHANNEL_ERROR, fmt::format("{} on unknown channel {}", method_name(id), ch));
        }
        if (core.state_ != State::Open && core.state_ != State::Closing) {
            return fail(AMQP_UNEXPECTED_FRAME, fmt::format("{} before the connection opened", method_name(id)));
        }
        if (c->stage != Stage::None) {
            return fail(AMQP_UNEXPECTED_FRAME,
                        fmt::format("{} in the middle of a message on channel {}", method_name(id), ch));
        }
        void* m = decode(id, data, size);
        if (m == nullptr) return;

        if (id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<amqp_channel_close_t*>(m);
            const auto code = close->reply_code;
            const std::string text(view_of(close->reply_text));
            amqp_channel_close_ok_t ok{};
            (void)send_method(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            // The broker's close crossed ours: it still answers ours with close-ok, so the number
            // stays taken until then, or that close-ok would land on a free (or reused) channel.
            if (c->slot == Slot::Closing) return;
            *c = Channel{};
            // The event carries the broker's reason, whereas the end after our own close carries
            // nullopt; that is how the receiver tells the two apart.
            core.events_.push_back(ChannelEnded{ch, Error::from_reply(ErrorKind::ChannelClosed, code, text)});
            return;
        }
        if (c->slot == Slot::Closing) {
            if (id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
                *c = Channel{};
                core.events_.push_back(ChannelEnded{ch, std::nullopt});
            }
            return;  // deliveries and answers crossing our close are dropped
        }
        switch (id) {
            case AMQP_BASIC_DELIVER_METHOD: {
                if (c->slot != Slot::Open) break;
                const auto* d = static_cast<amqp_basic_deliver_t*>(m);
                // Starts from a blank delivery so that nothing of an earlier message remains. The
                // strings are copied because the decoded method lives only until the frame has
                // been handled.
                c->pending = Delivery{};
                c->pending.delivery_tag = d->delivery_tag;
                c->pending.redelivered = d->redelivered != 0;
                c->pending.exchange.assign(view_of(d->exchange));
                c->pending.routing_key.assign(view_of(d->routing_key));
                c->pending.consumer_tag.assign(view_of(d->consumer_tag));
                c->discard = false;
                c->stage = Stage::AwaitHeader;
                return;
            }
            case AMQP_BASIC_RETURN_METHOD:
                if (c->slot != Slot::Open) break;
                // The returned message's header and body still follow and have to be read off the
                // channel. With `oversized` unset, complete drops them without a nack or an event.
                c->discard = true;
                c->stage = Stage::AwaitHeader;
                return;
            case AMQP_BASIC_CANCEL_METHOD: {
                const auto* cancel = static_cast<amqp_basic_cancel_t*>(m);
                std::string tag(view_of(cancel->consumer_tag));
                if (!cancel->nowait) {
                    amqp_basic_cancel_ok_t ok{};
                    ok.consumer_tag = bytes_of(tag);
                    (void)send_method(ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                }
                core.events_.push_back(ConsumerCancelled{ch, std::move(tag)});
                return;
            }
            case AMQP_CHANNEL_FLOW_METHOD: {
                amqp_channel_flow_ok_t ok{};
                ok.active = static_cast<amqp_channel_flow_t*>(m)->active;
                (void)send_method(ch, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
                return;
            }
            case AMQP_BASIC_ACK_METHOD:
            case AMQP_BASIC_NACK_METHOD: {
                // Tags here number our own publishes, not deliveries, so unsettled is not touched.
                // `multiple` is passed on as it came, for ConfirmTally::settle to work out how
                // many publishes it covers.
                if (!c->confirming) return;  // confirms not asked for: a stray one changes nothing
                const auto confirmed = [&](const auto* settled, bool taken) {
                    return PublishConfirmed{ch, settled->delivery_tag, settled->multiple != 0, taken};
                };
                core.events_.push_back(id == AMQP_BASIC_ACK_METHOD
                                           ? confirmed(static_cast<amqp_basic_ack_t*>(m), true)
                                           : confirmed(static_cast<amqp_basic_nack_t*>(m), false));
                return;
            }
            default:
                // The reply is recognised by its method id alone. Clearing `expected` before the
                // event goes out lets the next RPC start as soon as the caller sees the answer.
                if (c->expected == id) {
                    c->expected = 0;
                    Reply reply{ch, id, {}, 0, 0};
                    switch (id) {
                        // Until this point check_channel refuses requests on the channel, although
                        // its number is already taken.
                        case AMQP_CHANNEL_OPEN_OK_METHOD: c->slot = Slot::Open; break;
                        case AMQP_QUEUE_DECLARE_OK_METHOD: {
                            const auto* ok = static_cast<amqp_queue_declare_ok_t*>(m);
                            reply.name.assign(view_of(ok->queue));
                            reply.message_count = ok->message_count;
                            reply.consumer_count = ok->consumer_count;
                            break;
                        }
                        case AMQP_QUEUE_DELETE_OK_METHOD:
                            reply.message_count = static_cast<amqp_queue_delete_ok_t*>(m)->message_count;
                            break;
                        case AMQP_BASIC_CONSUME_OK_METHOD:
                            // Copied from the broker's answer and not from the request, because a
                            // request with an empty tag has the broker choose one.
                            reply.name.assign(view_of(static_cast<amqp_basic_consume_ok_t*>(m)->consumer_tag));
                            break;
                        default: break;
                    }
                    core.events_.push_back(std::move(reply));
                    return;
                }
                break;
        }
        fail(AMQP_UNEXPECTED_FRAME, fmt::format("unexpected {} on channel {}", method_name(id), ch));
    }

    // Takes a message's header frame and then its body frames, for kept and discarded messages
    // alike. The stage makes sure they come in order after basic.deliver or basic.return.
    void on_content(std::uint8_t type, std::uint16_t ch, const char* data, std::uint32_t size) {
        Channel* c = channel(ch);
        if (c == nullptr || c->slot == Slot::Free) {
            return fail(AMQP_CHANNEL_ERROR, fmt::format("content frame on unknown channel {}", ch));
        }
        // The rest of a message cut off by our close is skipped here; close_channel has already
        // reset the stage.
        if (c->slot == Slot::Closing) return;
        if (type == AMQP_FRAME_HEADER) {
            if (c->stage != Stage::AwaitHeader) {
                return fail(AMQP_UNEXPECTED_FRAME, fmt::format("unexpected content header on channel {}", ch));
            }
            // 12 fixed bytes, namely class (2), weight (2) and body size (8), plus at least the 2
            // bytes of property flags. It also keeps size - 12 below from wrapping.
            if (size < 14) {
                return fail(AMQP_FRAME_ERROR, fmt::format("content header of {} bytes is too short", size));
            }
            const std::uint16_t class_id = get16(data);
            if (class_id != AMQP_BASIC_CLASS) {
                return fail(AMQP_FRAME_ERROR, fmt::format("content header of class {} on channel {}", class_id, ch));
            }
            c->body_size = get64(data + 4);
            c->announced = c->body_size;
            void* props = nullptr;
            const int rc = amqp_decode_properties(class_id, &decode_pool.get(),
                                                  amqp_bytes_t{size - 12, const_cast<char*>(data + 12)}, &props);
            if (rc < 0) return fail(AMQP_SYNTAX_ERROR, "malformed content header properties");
            // A message exactly at the limit is kept. Returned content is already discarded and is
            // not marked oversized, since it has no delivery to reject.
            if (!c->discard && c->body_size > core.options_.max_message_size) {
                // Read past it without keeping a byte, then reject it (see complete).
                c->discard = true;
                c->oversized = true;
            }
            if (!c->discard) {
                c->pending.properties = from_amqp(*static_cast<amqp_basic_properties_t*>(props));
                // Trust the announced size only as far as a sane first allocation goes; the body still
                // has to arrive frame by frame. The padding lets the consumer's parser read the body in
                // place: it is copied once, from the read buffer into here.
                c->pending.body = take_spare_body();
                // A body announced as 5 MiB reserves 1 MiB plus the padding and grows as the
                // frames come in, so an announcement alone cannot force a huge allocation.
                c->pending.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(c->body_size, 1 << 20)) +
                                        BODY_PADDING);
            }
            c->stage = Stage::AwaitBody;
            // No body frame follows an empty body, so waiting for one would stall the channel.
            if (c->body_size == 0) complete(ch, *c);
            return;
        }
        if (c->stage != Stage::AwaitBody) {
            return fail(AMQP_UNEXPECTED_FRAME, fmt::format("unexpected content body on channel {}", ch));
        }
        // A discarded body counts as 0 because body_size itself shrinks. For 10 announced bytes
        // arriving as 6 and 4, a kept body checks 0 + 6 and 6 + 4 against 10, while a discarded
        // one checks 6 against 10 and then 4 against 4.
        const std::uint64_t have = c->discard ? 0 : c->pending.body.size();
        if (have + size > c->body_size) {
            return fail(AMQP_FRAME_ERROR,
                        fmt::format("message body on channel {} is larger than the {} bytes its header announced", ch,
                                    c->body_size));
        }
        if (c->discard) {
            c->body_size -= size;
            if (c->body_size == 0) complete(ch, *c);
            return;
        }
        c->pending.body.append(data, size);
        if (c->pending.body.size() == c->body_size) complete(ch, *c);
    }

    // Ends the message and readies the channel for the next method. A kept message becomes a
    // Delivered event, an oversized one a nack and a DeliveryRejected event, and a returned one
    // nothing.
    void complete(std::uint16_t ch, Channel& c) {
        c.stage = Stage::None;
        if (c.discard) {
            c.discard = false;
            if (c.oversized) {
                c.oversized = false;
                // Under no_ack the broker regards the message as settled once sent, and a nack for
                // an unknown tag would make it close the channel. The rejection event is queued
                // either way.
                if (!c.no_ack) {
                    amqp_basic_nack_t nack{};
                    nack.delivery_tag = c.pending.delivery_tag;
                    nack.multiple = 0;
                    nack.requeue = 0;  // requeued, it would only come back: the dead-letter queue takes it
                    (void)send_method(ch, AMQP_BASIC_NACK_METHOD, &nack);
                }
                core.events_.push_back(DeliveryRejected{ch, c.pending.delivery_tag, c.announced,
                                                        core.options_.max_message_size,
                                                        std::move(c.pending.routing_key)});
                c.pending = Delivery{};
            }
            return;
        }
        // Recorded before the event is queued, so the tag is known when the receiver acks it.
        // Oversized messages do not get here: their nack is already queued and their tag must not
        // be settled again.
        if (!c.no_ack) c.unsettled.push_back(c.pending.delivery_tag);
        c.last_delivered = std::max(c.last_delivered, c.pending.delivery_tag);
        core.events_.push_back(Delivered{ch, std::move(c.pending)});
        c.pending = Delivery{};
    }

    // Takes `tag` off the channel's unsettled ones. Fails for a tag that was handed out and has
    // been settled already: a second ack or nack would make the broker close the channel. A tag
    // the core never saw is left for the broker to judge. Returns whether every delivery up to
    // and including `tag` is now settled.
    std::expected<bool, Error> settle(std::uint16_t ch, std::uint64_t tag) {
        // Indexes without a bounds check, so callers must have passed check_channel first.
        Channel& c = channels[ch];
        auto& open = c.unsettled;
        // Tags are stored in rising order, so the front is the lowest one open, and taking it
        // means that nothing below remains. From {5, 6, 7}, settling 6 gives false because 5 is
        // open, then settling 5 gives true and leaves {7}.
        if (!open.empty() && open.front() == tag) {
            open.pop_front();
            return true;
        }
        const auto it = std::find(open.begin(), open.end(), tag);
        if (it != open.end()) {
            open.erase(it);
            return false;
        }
        // With last_delivered at 7 and 6 no longer in the list, settling 6 again ends here. Under
        // no_ack the tags are not listed at all, so acking such a delivery is refused here as
        // well.
        if (tag != 0 && tag <= c.last_delivered) {
            return std::unexpected(Error(ErrorKind::Closed, fmt::format("delivery {} was already acknowledged", tag)));
        }
        return false;
    }
};

namespace {

// Spare body buffers of this thread. Nothing is kept once the thread's spares are destroyed
// (deliveries may still die after that, during the thread's exit).
constexpr std::size_t SPARE_BODIES = 16;
// Smaller buffers are cheap to allocate anew, and larger ones would tie up memory. With 16 spares
// of at most 64 KiB, a thread holds back no more than 1 MiB of body capacity.
constexpr std::size_t SMALLEST_SPARE = 512;
constexpr std::size_t LARGEST_SPARE = std::size_t{64} << 10;
// Lives apart from SpareBodies because it must still be readable after that object is destroyed; a
// plain bool has no destructor to run at thread exit.
thread_local bool spares_gone = false;
struct SpareBodies {
    std::vector<std::string> bodies;
    SpareBodies() = default;
    // Not copyable, since destroying a copy would set spares_gone while the thread's real spares
    // are still in use.
    SpareBodies(const SpareBodies&) = delete;
    SpareBodies& operator=(const SpareBodies&) = delete;
    ~SpareBodies() { spares_gone = true; }
};
SpareBodies& spare_bodies() {
    thread_local SpareBodies spares;
    return spares;
}

}  // namespace

// Returns an empty string that may bring capacity along, so the reserve in on_content often needs
// no allocation. Without a spare it is a plain empty string, and the caller sees no difference but
// the cost.
std::string take_spare_body() noexcept {
    if (spares_gone) return {};
    auto& bodies = spare_bodies().bodies;
    if (bodies.empty()) return {};
    std::string body = std::move(bodies.back());
    bodies.pop_back();
    // Empties the text but keeps the capacity, which is the point of the spare. Without it the old
    // message would precede the new body.
    body.clear();
    return body;
}

// A body goes to the spares of the thread that gives it up, which need not be the thread that took
// it. Both limits are inclusive. If it is turned away, the string is left with the caller.
void keep_spare_body(std::string&& body) noexcept {
    const std::size_t capacity = body.capacity();
    if (capacity < SMALLEST_SPARE || capacity > LARGEST_SPARE || spares_gone) return;
    auto& bodies = spare_bodies().bodies;
    if (bodies.size() >= SPARE_BODIES) return;
    try {
        bodies.push_back(std::move(body));
    } catch (const std::bad_alloc&) {
        // Not kept: it is freed as it would have been.
    }
}

// Impl stores the reference and creates its pools but reads no member of Core, so it can be built
// while Core is still under construction.
Core::Core(Options options) : impl_(std::make_unique<Impl>(*this)), options_(std::move(options)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Core::~Core() = default;

// The largest whole frame we may send. Until tuning is agreed that is the protocol minimum, which
// a broker has to accept.
std::uint32_t Core::frame_limit() const noexcept {
    return tuning_.frame_max != 0 ? tuning_.frame_max : AMQP_FRAME_MIN_SIZE;
}

// Has an effect in Idle only, so a repeated call cannot queue a second protocol header.
void Core::start() {
    if (state_ != State::Idle) return;
    impl_->last_ack_end = std::string::npos;
    output_.append(PROTOCOL_HEADER);
    state_ = State::AwaitStart;
}

// Handles as many whole frames as `bytes` holds and returns how much of it was used. The caller
// must keep the rest and pass it again, at the front, together with what arrives next. Being short
// of input is not an error: the loop stops and the same bytes are looked at afresh next time.
std::size_t Core::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (state_ != State::Ended && state_ != State::Idle) {
        const std::string_view rest = bytes.substr(used);
        if (rest.empty()) break;
        if (!impl_->saw_bytes) {
            // A broker that does not speak 0-9-1 answers with its own protocol header; anything else
            // that does not start like a method frame is not an AMQP broker at all.
            if (rest[0] == 'A') {
                // One 'A' is not enough to tell: wait for all eight octets before reading the
                // version out of them. Eight that do not start with "AMQP" fall through to the
                // check below.
                if (rest.size() < PROTOCOL_HEADER.size()) break;
                if (rest.starts_with("AMQP")) {
                    impl_->fail(AMQP_NOT_IMPLEMENTED,
                                fmt::format("the broker does not support AMQP 0-9-1 (it offered protocol "
                                            "{}-{}-{})",
                                            int(rest[5]), int(rest[6]), int(rest[7])),
                                false);
                    break;
                }
            }
            if (rest[0] != AMQP_FRAME_METHOD) {
                impl_->end(
                    Error(ErrorKind::Protocol,
                          fmt::format("the peer is not an AMQP 0-9-1 broker: it answered \"{}\"", excerpt(rest))));
                break;
            }
            impl_->saw_bytes = true;
        }
        if (rest.size() < FRAME_HEADER) break;
        const auto type = static_cast<std::uint8_t>(rest[0]);
        const std::uint16_t ch = get16(rest.data() + 1);
        const std::uint32_t size = get32(rest.data() + 3);
        // Type and size are judged on the 7-byte header alone, so a hopeless frame fails at once
        // and is not first buffered in full.
        if (type != AMQP_FRAME_METHOD && type != AMQP_FRAME_HEADER && type != AMQP_FRAME_BODY &&
            type != AMQP_FRAME_HEARTBEAT) {
            impl_->fail(AMQP_FRAME_ERROR, fmt::format("unknown frame type {}", type));
            break;
        }
        // Computed in 64 bits: a size field of 0xFFFFFFFF gives 4294967303, which the limit
        // rejects, where 32 bits would wrap round to 7 and pass.
        const std::uint64_t total = std::uint64_t{size} + FRAME_OVERHEAD;
        if (total > impl_->receive_limit()) {
            impl_->fail(AMQP_FRAME_ERROR, fmt::format("frame of {} bytes exceeds the frame size limit of {}", total,
                                                      impl_->receive_limit()));
            break;
        }
        if (rest.size() < total) break;
        if (static_cast<unsigned char>(rest[FRAME_HEADER + size]) != FRAME_END) {
            impl_->fail(AMQP_FRAME_ERROR, "frame does not end with the frame-end octet 0xCE");
            break;
        }
        // Counted before the frame is handled, so a frame that ends the connection is reported as
        // used too.
        used += total;
        const bool was_open = state_ == State::Open;
        impl_->on_frame(type, ch, rest.data() + FRAME_HEADER, size);
        // Hand the opened connection to the caller before anything else: what follows can only
        // concern channels the caller has yet to open.
        if (!was_open && state_ == State::Open) break;
    }
    return used;
}

// Picks the lowest free number, or the next one past the table if all are taken and channel_max
// allows it: with 65 entries in use that is 65. Zero means none is available. The number is not
// reserved, so open_channel must follow before anyone else asks.
std::uint16_t Core::allocate_channel() const {
    if (state_ != State::Open) return 0;
    for (std::size_t i = 1; i < impl_->channels.size(); ++i) {
        if (impl_->channels[i].slot == Impl::Slot::Free) return static_cast<std::uint16_t>(i);
    }
    if (impl_->channels.size() <= tuning_.channel_max) {
        return static_cast<std::uint16_t>(impl_->channels.size());
    }
    return 0;
}

std::expected<void, Error> Core::open_channel(std::uint16_t ch) {
    if (state_ != State::Open) return std::unexpected(impl_->closed_error());
    if (ch == 0 || ch > tuning_.channel_max) {
        return std::unexpected(Error(ErrorKind::Closed, fmt::format("no channel number {} on this connection", ch)));
    }
    // Done before the reference below is taken, since growing the vector would leave it dangling.
    if (ch >= impl_->channels.size()) impl_->channels.resize(std::size_t{ch} + 1);
    auto& c = impl_->channels[ch];
    if (c.slot != Impl::Slot::Free) {
        return std::unexpected(Error(ErrorKind::Closed, fmt::format("channel {} is in use", ch)));
    }
    amqp_channel_open_t open{};
    open.out_of_band = amqp_empty_bytes;
    if (auto sent = impl_->send_method(ch, AMQP_CHANNEL_OPEN_METHOD, &open); !sent) return sent;
    // Reset only after the frame is queued, so a failure to encode leaves the number free. The
    // state set here is what lets the open-ok be recognised.
    c = Impl::Channel{};
    c.slot = Impl::Slot::Opening;
    c.expected = AMQP_CHANNEL_OPEN_OK_METHOD;
    return {};
}

// Works in Opening as well as Open. The number stays taken until the broker's close-ok, which
// arrives as a ChannelEnded event without an error.
std::expected<void, Error> Core::close_channel(std::uint16_t ch) {
    if (state_ != State::Open) return std::unexpected(impl_->closed_error());
    Impl::Channel* c = impl_->channel(ch);
    if (c == nullptr || c->slot == Impl::Slot::Free || c->slot == Impl::Slot::Closing) {
        return std::unexpected(Error(ErrorKind::Closed, fmt::format("channel {} is not open", ch)));
    }
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = bytes_of("Normal shutdown");
    if (auto sent = impl_->send_method(ch, AMQP_CHANNEL_CLOSE_METHOD, &close); !sent) return sent;
    c->slot = Impl::Slot::Closing;
    // Overwrites the wait for an RPC in flight: its answer, should it still come, is dropped by
    // the Closing check in on_channel_method.
    c->expected = AMQP_CHANNEL_CLOSE_OK_METHOD;
    c->stage = Impl::Stage::None;
    return {};
}

std::expected<void, Error> Core::exchange_declare(std::uint16_t ch, std::string_view exchange, std::string_view type,
                                                  const ExchangeDeclareOptions& options) {
    amqp_exchange_declare_t m{};
    m.exchange = bytes_of(exchange);
    m.type = bytes_of(type);
    m.passive = options.passive;
    m.durable = options.durable;
    m.auto_delete = options.auto_delete;
    m.internal = options.internal;
    // The RPC requests here leave nowait off, because the noted reply has to come: without one,
    // `expected` would stay set and block each further RPC on the channel.
    m.nowait = 0;
    m.arguments = to_amqp(options.arguments, impl_->encode_pool.get());
    return impl_->rpc(ch, AMQP_EXCHANGE_DECLARE_METHOD, &m, AMQP_EXCHANGE_DECLARE_OK_METHOD);
}

// An empty name asks the broker to make one up; it comes back in the Reply event's name, together
// with the message and consumer counts.
std::expected<void, Error> Core::queue_declare(std::uint16_t ch, std::string_view queue,
                                               const QueueDeclareOptions& options) {
    amqp_queue_declare_t m{};
    m.queue = bytes_of(queue);
    m.passive = options.passive;
    m.durable = options.durable;
    m.exclusive = options.exclusive;
    m.auto_delete = options.auto_delete;
    m.nowait = 0;
    m.arguments = to_amqp(options.arguments, impl_->encode_pool.get());
    return impl_->rpc(ch, AMQP_QUEUE_DECLARE_METHOD, &m, AMQP_QUEUE_DECLARE_OK_METHOD);
}

std::expected<void, Error> Core::queue_bind(std::uint16_t ch, std::string_view queue, std::string_view exchange,
                                            std::string_view routing_key, const FieldTable& arguments) {
    amqp_queue_bind_t m{};
    m.queue = bytes_of(queue);
    m.exchange = bytes_of(exchange);
    m.routing_key = bytes_of(routing_key);
    m.nowait = 0;
    m.arguments = to_amqp(arguments, impl_->encode_pool.get());
    return impl_->rpc(ch, AMQP_QUEUE_BIND_METHOD, &m, AMQP_QUEUE_BIND_OK_METHOD);
}

// The Reply event's message_count tells how many messages went with the queue.
std::expected<void, Error> Core::queue_delete(std::uint16_t ch, std::string_view queue, bool if_unused, bool if_empty) {
    amqp_queue_delete_t m{};
    m.queue = bytes_of(queue);
    m.if_unused = if_unused;
    m.if_empty = if_empty;
    m.nowait = 0;
    return impl_->rpc(ch, AMQP_QUEUE_DELETE_METHOD, &m, AMQP_QUEUE_DELETE_OK_METHOD);
}

std::expected<void, Error> Core::basic_qos(std::uint16_t ch, std::uint16_t prefetch_count, bool global) {
    amqp_basic_qos_t m{};
    m.prefetch_size = 0;
    m.prefetch_count = prefetch_count;
    m.global = global;
    return impl_->rpc(ch, AMQP_BASIC_QOS_METHOD, &m, AMQP_BASIC_QOS_OK_METHOD);
}

std::expected<void, Error> Core::basic_consume(std::uint16_t ch, std::string_view queue,
                                               const ConsumeOptions& options) {
    amqp_basic_consume_t m{};
    m.queue = bytes_of(queue);
    m.consumer_tag = bytes_of(options.consumer_tag);
    m.no_local = options.no_local;
    m.no_ack = options.no_ack;
    m.exclusive = options.exclusive;
    m.nowait = 0;
    m.arguments = to_amqp(options.arguments, impl_->encode_pool.get());
    auto sent = impl_->rpc(ch, AMQP_BASIC_CONSUME_METHOD, &m, AMQP_BASIC_CONSUME_OK_METHOD);
    // Noted when the request is queued and not when the answer comes, because deliveries can
    // follow consume-ok within the same feed and complete needs the flag for them.
    if (sent) impl_->channels[ch].no_ack = options.no_ack;
    return sent;
}

// Returns how many publishes this confirm newly settles, 0 for a repeat or a tag not yet
// published. Everything up to through_ is settled, and above_ holds the tags settled ahead of a
// gap.
std::uint64_t ConfirmTally::settle(std::uint64_t tag, bool multiple) {
    if (tag <= through_ || tag > published_) return 0;
    std::uint64_t settled = 0;
    if (multiple) {
        const auto end = above_.upper_bound(tag);
        // Counts the tags from through_ + 1 to `tag`, less those settled singly before. With
        // through_ at 0 and above_ {2, 4}, a multiple confirm of 3 gives 3 - 1 = 2, namely 1 and
        // 3. through_ becomes 3, and the loop below then absorbs 4.
        settled = (tag - through_) - static_cast<std::uint64_t>(std::distance(above_.begin(), end));
        above_.erase(above_.begin(), end);
        through_ = tag;
    } else {
        // A tag already in the set was confirmed before and must not be counted twice.
        if (!above_.insert(tag).second) return 0;
        settled = 1;
    }
    // Settled one at a time in order (the usual case), the set stays empty.
    while (!above_.empty() && *above_.begin() == through_ + 1) {
        above_.erase(above_.begin());
        ++through_;
    }
    return settled;
}

std::expected<void, Error> Core::confirm_select(std::uint16_t ch) {
    amqp_confirm_select_t m{};
    m.nowait = 0;
    auto sent = impl_->rpc(ch, AMQP_CONFIRM_SELECT_METHOD, &m, AMQP_CONFIRM_SELECT_OK_METHOD);
    // Set once the request is queued, so confirms read in the same feed as select-ok are not
    // ignored as strays.
    if (sent) impl_->channels[ch].confirming = true;
    return sent;
}

// Queues a method frame, a content header and as many body frames as needed, or nothing at all on
// failure. They must follow one another on the channel, so the whole message is queued in one
// call. No reply is awaited, so it may run while an RPC is pending.
std::expected<void, Error> Core::basic_publish(std::uint16_t ch, std::string_view exchange,
                                               std::string_view routing_key, std::string_view body,
                                               const Properties& properties) {
    if (auto ok = impl_->check_channel(ch, false); !ok) return ok;
    amqp_basic_publish_t m{};
    m.exchange = bytes_of(exchange);
    m.routing_key = bytes_of(routing_key);
    m.mandatory = 0;
    m.immediate = 0;
    // Taken before the method frame goes in: if the properties do not fit, that frame has to go
    // too, for a basic.publish without its content header would break the protocol.
    const std::size_t rollback = output_.size();
    if (auto sent = impl_->send_method(ch, AMQP_BASIC_PUBLISH_METHOD, &m); !sent) return sent;

    // Content header: class, weight, body size, then the property flags and list.
    amqp_basic_properties_t props{};
    // Must stay behind send_method, which recycles encode_pool and would free the converted
    // properties before they are encoded.
    to_amqp(properties, props, impl_->encode_pool.get());
    const std::size_t start = output_.size();
    // The 12 fixed header bytes come off as well: 4096 - 8 - 12 = 4076 bytes for the properties at
    // the minimum frame size. Unlike the body, a content header cannot be split over frames.
    const std::size_t room = frame_limit() - FRAME_OVERHEAD - 12;
    int encoded = 0;
    output_.resize_and_overwrite(start + FRAME_HEADER + 12 + room + 1, [&](char* p, std::size_t) {
        char* f = p + start;
        f[0] = AMQP_FRAME_HEADER;
        put16(f + 1, ch);
        put16(f + FRAME_HEADER, AMQP_BASIC_CLASS);
        put16(f + FRAME_HEADER + 2, 0);
        put64(f + FRAME_HEADER + 4, body.size());
        encoded = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{room, f + FRAME_HEADER + 12});
        if (encoded < 0) return start;
        put32(f + 3, static_cast<std::uint32_t>(encoded) + 12);
        f[FRAME_HEADER + 12 + encoded] = static_cast<char>(FRAME_END);
        return start + FRAME_HEADER + 12 + static_cast<std::size_t>(encoded) + 1;
    });
    impl_->encode_pool.recycle();
    if (encoded < 0) {
        output_.resize(rollback);
        return std::unexpected(Error(ErrorKind::Protocol, "message properties do not fit in one frame"));
    }
    impl_->last_ack_end = std::string::npos;
    // Whole frames, overhead included, must stay within the limit. At 131072 a frame carries
    // 131064 body bytes, so 300000 bytes go out as 131064, 131064 and 37872. An empty body makes
    // no frame, matching the announced size of 0.
    const std::size_t chunk = frame_limit() - FRAME_OVERHEAD;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, body.size() - offset);
        char header[FRAME_HEADER];
        header[0] = AMQP_FRAME_BODY;
        put16(header + 1, ch);
        put32(header + 3, static_cast<std::uint32_t>(n));
        output_.append(header, FRAME_HEADER);
        output_.append(body.substr(offset, n));
        output_.push_back(static_cast<char>(FRAME_END));
    }
    return {};
}

std::expected<void, Error> Core::basic_ack(std::uint16_t ch, std::uint64_t delivery_tag) {
    if (auto ok = impl_->check_channel(ch, false); !ok) return ok;
    // The tag is taken off the list before a frame is queued, so a repeated ack is refused here
    // and does not reach the broker.
    auto all_settled = impl_->settle(ch, delivery_tag);
    if (!all_settled) return std::unexpected(all_settled.error());
    // Acks of consecutive deliveries queued while the writer has not yet taken the output become
    // one frame: the last ack, still the output's last frame, is widened to this tag with
    // `multiple`. That is only sound when nothing up to this tag is left unsettled (multiple acks
    // every outstanding tag up to it) and no other frame follows it: a nack queued after it must
    // still find its own tag outstanding. A tag nacked before is no longer outstanding, so the
    // widened ack leaves it alone.
    if (*all_settled && impl_->last_ack_end == output_.size() && impl_->last_ack_channel == ch) {
        // The queued frame is 21 bytes: header 0 to 6, method id 7 to 10, tag 11 to 18, the flag
        // at 19 and the frame end at 20. Its length does not change, so the size field stays
        // valid. Acks of 1, 2 and 3 thus leave one frame, tag 3 with `multiple`.
        constexpr std::size_t tag_offset = FRAME_HEADER + 4;
        char* frame = output_.data() + output_.size() - ACK_FRAME_SIZE;
        put64(frame + tag_offset, delivery_tag);
        frame[tag_offset + 8] = 1;  // multiple
        return {};
    }
    amqp_basic_ack_t m{};
    m.delivery_tag = delivery_tag;
    m.multiple = 0;
    if (auto sent = impl_->send_method(ch, AMQP_BASIC_ACK_METHOD, &m); !sent) return sent;
    // An ack sent while a lower tag is open may not be widened later: with 5 still unsettled,
    // turning the ack of 6 into a multiple ack of 7 would settle 5 as well.
    if (*all_settled) {
        impl_->last_ack_end = output_.size();
        impl_->last_ack_channel = ch;
    }
    return {};
}

// Each nack gets its own frame. send_method also closes the preceding ack to widening, so a later
// ack starts a new frame behind the nack.
std::expected<void, Error> Core::basic_nack(std::uint16_t ch, std::uint64_t delivery_tag, bool requeue) {
    if (auto ok = impl_->check_channel(ch, false); !ok) return ok;
    if (auto settled = impl_->settle(ch, delivery_tag); !settled) return std::unexpected(settled.error());
    amqp_basic_nack_t m{};
    m.delivery_tag = delivery_tag;
    m.multiple = 0;
    m.requeue = requeue;
    return impl_->send_method(ch, AMQP_BASIC_NACK_METHOD, &m);
}

std::expected<void, Error> Core::basic_cancel(std::uint16_t ch, std::string_view consumer_tag) {
    if (auto ok = impl_->check_channel(ch, false); !ok) return ok;
    amqp_basic_cancel_t m{};
    m.consumer_tag = bytes_of(consumer_tag);
    // The broker sends no cancel-ok, so this is not an RPC and can be queued while one is pending.
    // Deliveries already on their way still turn up as events.
    m.nowait = 1;
    return impl_->send_method(ch, AMQP_BASIC_CANCEL_METHOD, &m);
}

// Queues connection.close and waits in Closing until the broker's close-ok, or its own close, ends
// the connection through feed. If no answer comes, the state stays there until the caller uses
// abort.
void Core::close(std::uint16_t reply_code, std::string_view reply_text) {
    if (state_ == State::Ended || state_ == State::Closing) return;
    // The handshake has not got far enough for a close to be exchanged, so the end is immediate
    // and no frame is queued.
    if (state_ == State::Idle || state_ == State::AwaitStart) {
        impl_->end(Error(ErrorKind::Closed, "connection closed"));
        return;
    }
    amqp_connection_close_t close{};
    close.reply_code = reply_code;
    close.reply_text = bytes_of(reply_text);
    (void)impl_->send_method(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
    // From here requests are refused, but feed goes on reading, as it must to see the close-ok.
    state_ = State::Closing;
}

void Core::send_heartbeat() {
    if (state_ == State::Ended || state_ == State::Idle) return;
    // An 8-byte frame with an empty payload on channel 0: type, two channel octets, four size
    // octets and the frame end.
    static constexpr char frame[] = {AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, static_cast<char>(FRAME_END)};
    // This append bypasses send_method, so it has to clear the mark itself to keep the rule that
    // just a trailing ack can be widened.
    impl_->last_ack_end = std::string::npos;
    output_.append(frame, sizeof frame);
}

// Ends the connection from our side alone: no close frame is queued, which suits a transport that
// has already failed. After an earlier end it changes nothing, and the first error stands.
void Core::abort(Error error) { impl_->end(std::move(error)); }

}  // namespace platform::amqp::detail
