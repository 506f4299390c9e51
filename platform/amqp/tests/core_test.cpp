/*
 * Plays a scripted AMQP 0-9-1 broker against Core in memory, with no socket. Small builders encode
 * broker frames as byte strings, Harness feeds them to the core and turns the resulting events
 * into text lines, and frames() cuts the core's output back into frames for checking. Output stays
 * in the core's buffer until a test clears it, so tests clear it just before the step they want to
 * look at. Order matters: the handshake has to come before channel traffic, and a channel must
 * have been requested before its open-ok arrives. The last two tests need no connection: they
 * check the counting of publisher confirms and the wording of errors.
 */
#include "platform/amqp/detail/core.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/amqp/detail/codec.hpp"

namespace platform::amqp::detail {
namespace {

// ---- a scripted broker: frames encoded with rabbitmq-c's codec ----

std::string be32(std::uint32_t v) {
    // Network byte order, high byte first: 200000 is 0x00030D40 and becomes 00 03 0D 40. The
    // braces build the string from four chars, so zero bytes are kept instead of ending it.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Lays out type (1 byte), channel (2), payload size (4), payload and the end octet. The size field
// counts the payload alone, so a frame takes 8 bytes more than its payload; the frame size checks
// further down depend on that 8.
std::string frame(std::uint8_t type, std::uint16_t ch, std::string_view payload, char end = '\xCE') {
    std::string f{static_cast<char>(type), static_cast<char>(ch >> 8), static_cast<char>(ch)};
    f += be32(static_cast<std::uint32_t>(payload.size()));
    f += payload;
    f.push_back(end);
    return f;
}

// The id must name the struct that m points to, because the encoder casts the pointer by id. On
// failure it returns a negative number, which the check below reports.
std::string method(std::uint16_t ch, std::uint32_t id, void* m) {
    std::string buffer(65536, '\0');
    const int n = amqp_encode_method(id, m, amqp_bytes_t{buffer.size(), buffer.data()});
    EXPECT_GE(n, 0);
    // The encoder writes only the arguments, so the four-byte method id is put in front here. The
    // buffer is cut to the n bytes really used; the rest is zero filler.
    return frame(AMQP_FRAME_METHOD, ch, be32(id) + buffer.substr(0, static_cast<std::size_t>(n)));
}

// The defaults describe a broker the core accepts. Tests change the mechanisms or the minor
// version to provoke a refusal. Server properties stay zeroed, which encodes as an empty table.
std::string start(std::string_view mechanisms = "AMQPLAIN PLAIN", std::uint8_t minor = 9) {
    amqp_connection_start_t m{};
    m.version_major = 0;
    m.version_minor = minor;
    m.mechanisms = bytes_of(mechanisms);
    m.locales = bytes_of("en_US");
    return method(0, AMQP_CONNECTION_START_METHOD, &m);
}

std::string tune(std::uint16_t channel_max, std::uint32_t frame_max, std::uint16_t heartbeat) {
    amqp_connection_tune_t m{channel_max, frame_max, heartbeat};
    return method(0, AMQP_CONNECTION_TUNE_METHOD, &m);
}

std::string open_ok() {
    amqp_connection_open_ok_t m{amqp_empty_bytes};
    return method(0, AMQP_CONNECTION_OPEN_OK_METHOD, &m);
}

std::string channel_open_ok(std::uint16_t ch) {
    amqp_channel_open_ok_t m{amqp_empty_bytes};
    return method(ch, AMQP_CHANNEL_OPEN_OK_METHOD, &m);
}

// Consumer tag "ctag" and exchange "ex" are fixed, and redelivered is 0. A test that cares about
// the consumer must therefore give it the tag "ctag" in its consume-ok.
std::string deliver(std::uint16_t ch, std::uint64_t tag, std::string_view routing_key) {
    amqp_basic_deliver_t m{bytes_of("ctag"), tag, 0, bytes_of("ex"), bytes_of(routing_key)};
    return method(ch, AMQP_BASIC_DELIVER_METHOD, &m);
}

// The size is only what the header announces and is not tied to the body frames that follow, so a
// test can announce 4 bytes and send 5.
std::string header(std::uint16_t ch, std::uint64_t size, const Properties& properties = {}) {
    Pool pool;
    amqp_basic_properties_t props{};
    to_amqp(properties, props, pool.get());
    std::string buffer(4096, '\0');
    const int n = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{buffer.size(), buffer.data()});
    EXPECT_GE(n, 0);
    // Class id in two bytes, then two zero bytes of weight, then the 64-bit body size as two
    // 32-bit halves, high half first, and last the encoded property flags and values.
    std::string payload{0, static_cast<char>(AMQP_BASIC_CLASS), 0, 0};
    payload += be32(static_cast<std::uint32_t>(size >> 32)) + be32(static_cast<std::uint32_t>(size));
    payload += buffer.substr(0, static_cast<std::size_t>(n));
    return frame(AMQP_FRAME_HEADER, ch, payload);
}

std::string body(std::uint16_t ch, std::string_view bytes) { return frame(AMQP_FRAME_BODY, ch, bytes); }

// The two trailing zeros are the class and method of the request that failed. Leaving them at zero
// means the core has only the code and the text to report.
std::string channel_close(std::uint16_t ch, std::uint16_t code, std::string_view text) {
    amqp_channel_close_t m{code, bytes_of(text), 0, 0};
    return method(ch, AMQP_CHANNEL_CLOSE_METHOD, &m);
}

std::string connection_close(std::uint16_t code, std::string_view text) {
    amqp_connection_close_t m{code, bytes_of(text), 0, 0};
    return method(0, AMQP_CONNECTION_CLOSE_METHOD, &m);
}

// The 1 sets nowait, so the broker expects no cancel-ok in return for this notice.
std::string broker_cancel(std::uint16_t ch, std::string_view tag) {
    amqp_basic_cancel_t m{bytes_of(tag), 1};
    return method(ch, AMQP_BASIC_CANCEL_METHOD, &m);
}

// The broker's whole side of the login in one string, without waiting for the core's answers. Its
// limits of 2047 channels and 131072 bytes per frame are the ones later expectations quote.
std::string handshake(std::uint16_t heartbeat = 30) { return start() + tune(2047, 131072, heartbeat) + open_ok(); }

// ---- reading what the core sends ----

struct Frame {
    std::uint8_t type;
    std::uint16_t channel;
    std::string payload;
    // Valid for method frames only, whose payload begins with the four-byte id; a shorter payload
    // would be read past its end. The casts to unsigned char stop bytes of 0x80 and above from
    // being sign-extended into the higher bits.
    std::uint32_t method() const {
        return (std::uint32_t{static_cast<unsigned char>(payload[0])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(payload[1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(payload[2])} << 8) | static_cast<unsigned char>(payload[3]);
    }
    // T has to be the struct that belongs to method(), since the result is cast without a check.
    // The struct is copied out, but its byte fields still point into this frame's payload and its
    // tables into the pool, so both must outlive any use of the result.
    template <typename T>
    T decode(Pool& pool) const {
        void* out = nullptr;
        const int rc = amqp_decode_method(
            method(), &pool.get(), amqp_bytes_t{payload.size() - 4, const_cast<char*>(payload.data() + 4)}, &out);
        EXPECT_GE(rc, 0);
        return *static_cast<T*>(out);
    }
};

// Expects whole frames only. Anything left over at the end fails the calling test, which catches a
// core that queues half a frame.
std::vector<Frame> frames(std::string_view out) {
    // A fresh core's output begins with the 8-byte protocol header, which is not a frame. The test
    // for "AMQP" cannot hit a real frame, because the first byte of a frame is its type and 'A'
    // (65) is not one.
    if (out.starts_with("AMQP")) out.remove_prefix(8);
    std::vector<Frame> result;
    while (out.size() >= 8) {
        const auto size = (std::uint32_t{static_cast<unsigned char>(out[3])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(out[4])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(out[5])} << 8) | static_cast<unsigned char>(out[6]);
        result.push_back(Frame{
            static_cast<std::uint8_t>(out[0]),
            static_cast<std::uint16_t>((static_cast<unsigned char>(out[1]) << 8) | static_cast<unsigned char>(out[2])),
            std::string(out.substr(7, size))});
        EXPECT_EQ(static_cast<unsigned char>(out[7 + size]), 0xCE);
        // Seven bytes of frame header, the payload and one end octet. A payload of 4 bytes moves
        // the view on by 12.
        out.remove_prefix(8 + size);
    }
    EXPECT_TRUE(out.empty()) << "trailing bytes in the output";
    return result;
}

// Feeds bytes like the transport does (keeping what the core did not use yet) and writes each
// event as one line, so whole conversations compare as text.
struct Harness {
    Core core;
    // Received bytes the core has not used yet, such as the first part of a frame. They are
    // offered again, from the start, together with the next bytes.
    std::string pending;
    std::vector<std::string> log;
    // Channels to request as soon as the connection opens. It must be set before feeding, because
    // the scripted channel open-ok often sits right behind the handshake in the same bytes.
    std::vector<std::uint16_t> open_on_connect;
    // Per delivery, the body's capacity left past its end.
    std::vector<std::size_t> body_spare;

    // Starting the core here queues the protocol header, so the output of a new Harness is not
    // empty. Tests that count frames clear it first or rely on frames() to drop it.
    explicit Harness(Core::Options options = {}) : core(std::move(options)) { core.start(); }

    void feed(std::string_view bytes) {
        pending.append(bytes);
        for (;;) {
            // The core reports how many bytes it used, and those leave the buffer. Zero means it
            // can do nothing more with what is there: a frame is incomplete or the connection has
            // ended.
            const std::size_t used = core.feed(pending);
            pending.erase(0, used);
            // Events are handled between two calls to the core, not after the last one. The
            // channels are requested while handling ConnectionOpened, so the core must hand that
            // event over before it reads the open-ok for them. Draining before the break also
            // keeps events from a call that used no bytes.
            for (auto& event : core.events()) log.push_back(describe(event));
            core.events().clear();
            if (used == 0) break;
        }
    }

    // Does more than format: it requests the channels on ConnectionOpened and records spare
    // capacity on Delivered. It must therefore run once per event, in the order they came.
    std::string describe(Event& event) {
        if (auto* e = std::get_if<ConnectionOpened>(&event)) {
            for (auto ch : open_on_connect) EXPECT_TRUE(core.open_channel(ch).has_value());
            return fmt::format("opened channel_max={} frame_max={} heartbeat={}", e->tuning.channel_max,
                               e->tuning.frame_max, e->tuning.heartbeat);
        }
        if (auto* e = std::get_if<ConnectionEnded>(&event)) return "ended: " + e->error.message();
        if (auto* e = std::get_if<Reply>(&event)) {
            return fmt::format("reply ch={} {} {} {} {}", e->channel, amqp_method_name(e->method), e->name,
                               e->message_count, e->consumer_count);
        }
        if (auto* e = std::get_if<ChannelEnded>(&event)) {
            // An absent error means the channel ended because we closed it; a present one carries
            // the broker's code and text.
            return fmt::format("channel {} ended: {}", e->channel, e->error ? e->error->message() : "by us");
        }
        if (auto* e = std::get_if<Delivered>(&event)) {
            const auto& d = e->delivery;
            // Measured on the delivered string itself. A copy would have a capacity of its own and
            // say nothing about the room the core reserved.
            body_spare.push_back(d.body.capacity() - d.body.size());
            std::string headers;
            if (d.properties.headers) {
                for (const auto& entry : d.properties.headers->entries()) {
                    // Only 64-bit integer headers reach the text. A header of another type is left
                    // out of the line, so a test using one would not see it here.
                    if (auto* v = entry.value.get_if<std::int64_t>()) headers += fmt::format("{}={} ", entry.key, *v);
                }
            }
            return fmt::format("delivery ch={} tag={} ex={} rk={} ctag={} redelivered={} type={} headers={}body={}",
                               e->channel, d.delivery_tag, d.exchange, d.routing_key, d.consumer_tag, d.redelivered,
                               d.properties.content_type.value_or("-"), headers, d.body);
        }
        if (auto* e = std::get_if<ConsumerCancelled>(&event)) {
            return fmt::format("cancelled ch={} tag={}", e->channel, e->consumer_tag);
        }
        if (auto* e = std::get_if<DeliveryRejected>(&event)) {
            return fmt::format("rejected ch={} tag={} rk={} size={} limit={}", e->channel, e->delivery_tag,
                               e->routing_key, e->body_size, e->limit);
        }
        if (auto* e = std::get_if<PublishConfirmed>(&event)) {
            return fmt::format("confirmed ch={} tag={} multiple={} taken={}", e->channel, e->tag, e->multiple,
                               e->taken);
        }
        // Reached by an event kind that has no branch above. The "?" then shows up as a mismatch
        // in the compared log.
        return "?";
    }
};

TEST(CoreHandshake, LogsInWithPlainAndAnnouncesConsumerCancelNotify) {
    Core::Options options;
    options.user = "alice";
    options.password = "s3cret";
    options.vhost = "prod";
    Harness h(options);
    // The length is passed because the literal has zero bytes in it; without it the string would
    // end after "AMQP". The four bytes behind the name are 0, 0, 9, 1, which ask for protocol
    // 0-9-1.
    EXPECT_EQ(h.core.output(), std::string("AMQP\x00\x00\x09\x01", 8));
    h.core.output().clear();
    h.feed(start());
    auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].method(), AMQP_CONNECTION_START_OK_METHOD);
    Pool pool;
    auto ok = sent[0].decode<amqp_connection_start_ok_t>(pool);
    EXPECT_EQ(view_of(ok.mechanism), "PLAIN");
    // PLAIN sends an empty authorization identity, a zero byte, the user, a zero byte and the
    // password: 1 + 5 + 1 + 6 = 13 bytes for these values.
    EXPECT_EQ(view_of(ok.response), std::string_view("\0alice\0s3cret", 13));
    const FieldTable props = from_amqp(ok.client_properties);
    const auto* caps = props.find("capabilities");
    ASSERT_NE(caps, nullptr);
    const auto* table = caps->get_if<FieldTable>();
    ASSERT_NE(table, nullptr);
    // RabbitMQ goes by these capabilities: with the first it tells a consumer that its queue is
    // gone, with the second it answers a failed login with a connection.close rather than just
    // dropping the connection.
    for (const char* capability : {"consumer_cancel_notify", "authentication_failure_close"}) {
        SCOPED_TRACE(capability);
        ASSERT_NE(table->find(capability), nullptr);
        EXPECT_EQ(*table->find(capability), FieldValue(true));
    }

    h.core.output().clear();
    h.feed(tune(2047, 131072, 60));
    sent = frames(h.core.output());
    // Tune-ok has no reply of its own, so the core sends connection.open right behind it instead
    // of waiting for the broker.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method(), AMQP_CONNECTION_TUNE_OK_METHOD);
    ASSERT_EQ(sent[1].method(), AMQP_CONNECTION_OPEN_METHOD);
    EXPECT_EQ(view_of(sent[1].decode<amqp_connection_open_t>(pool).virtual_host), "prod");
    h.feed(open_ok());
    EXPECT_EQ(h.log, std::vector<std::string>{"opened channel_max=2047 frame_max=131072 heartbeat=60"});
    EXPECT_TRUE(h.core.is_open());
}

TEST(CoreHandshake, NegotiatesLimits) {
    struct Case {
        const char* name;
        // Unset and 0 are different wishes: unset takes whatever the broker proposes, while 0 asks
        // for no heartbeat and gets that only if the broker also says 0.
        std::optional<std::uint16_t> heartbeat;
        // For both limits, 0 states no wish of our own, and the broker's value is taken.
        std::uint32_t frame_max;
        std::uint16_t channel_max;
        Tuning broker;
        Tuning expected;
    };
    // Tuning lists channel_max, frame_max and heartbeat, in that order. The smaller of two
    // non-zero values wins, and a 0 on one side yields to the other: asked 5 against 60 gives 5,
    // asked 600 gives 60, asked 10 against 0 gives 10. With no limit from either side, channels go
    // up to 65535 and frames to 131072 bytes. The 1 << 20 row asks for 1048576 and is held to the
    // broker's 131072.
    const Case cases[] = {
        {"broker's values", std::nullopt, 0, 0, {2047, 131072, 60}, {2047, 131072, 60}},
        {"smaller asked heartbeat wins", 5, 0, 0, {2047, 131072, 60}, {2047, 131072, 5}},
        {"smaller broker heartbeat wins", 600, 0, 0, {2047, 131072, 60}, {2047, 131072, 60}},
        {"our 0 cannot switch the broker's off", 0, 0, 0, {2047, 131072, 60}, {2047, 131072, 60}},
        {"broker's 0 takes ours", 10, 0, 0, {2047, 131072, 0}, {2047, 131072, 10}},
        {"both 0: off", 0, 0, 0, {2047, 131072, 0}, {2047, 131072, 0}},
        {"smaller limits of ours", std::nullopt, 8192, 16, {2047, 131072, 60}, {16, 8192, 60}},
        {"broker's smaller frame", std::nullopt, 1 << 20, 0, {2047, 131072, 60}, {2047, 131072, 60}},
        {"broker without limits", std::nullopt, 0, 0, {0, 0, 0}, {65535, 131072, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::Options options;
        options.heartbeat = c.heartbeat;
        options.channel_max = c.channel_max;
        options.frame_max = c.frame_max;
        Harness h(options);
        h.feed(start());
        // Drops the protocol header and the start-ok, so that the tune-ok is the first frame found
        // below.
        h.core.output().clear();
        h.feed(tune(c.broker.channel_max, c.broker.frame_max, c.broker.heartbeat));
        auto sent = frames(h.core.output());
        ASSERT_FALSE(sent.empty());
        Pool pool;
        auto ok = sent[0].decode<amqp_connection_tune_ok_t>(pool);
        EXPECT_EQ(ok.channel_max, c.expected.channel_max);
        EXPECT_EQ(ok.frame_max, c.expected.frame_max);
        EXPECT_EQ(ok.heartbeat, c.expected.heartbeat);
    }
}

// A conversation that exercises every event kind; the transport may cut it anywhere.
std::string conversation() {
    Properties json;
    json.content_type = "application/json";
    json.headers = FieldTable{{"attempt", std::int64_t{5}}};
    // Delivery 1 is complete when 5 + 5 bytes reach the announced 10. Delivery 2 announces 0 bytes
    // and must be reported at its header, since no body frame follows. The heartbeat sits between
    // messages and must leave no trace in the log.
    return handshake() + channel_open_ok(1) + channel_open_ok(2) + deliver(1, 1, "a") + header(1, 10, json) +
           body(1, "01234") + body(1, "56789") + frame(AMQP_FRAME_HEARTBEAT, 0, "") + deliver(2, 2, "b") +
           header(2, 0) + deliver(1, 3, "c") + header(1, 1) + body(1, "z") + broker_cancel(1, "ctag") +
           channel_close(2, 404, "NOT_FOUND - no queue 'x' in vhost '/'") +
           connection_close(320, "CONNECTION_FORCED - broker forced connection closure with reason 'shutdown'");
}

// The two spaces before "0 0" enclose the reply's empty name. "headers=body=" means that no header
// was printed, as each printed one would add "key=value " there.
const std::vector<std::string> CONVERSATION_EVENTS = {
    "opened channel_max=2047 frame_max=131072 heartbeat=30",
    "reply ch=1 AMQP_CHANNEL_OPEN_OK_METHOD  0 0",
    "reply ch=2 AMQP_CHANNEL_OPEN_OK_METHOD  0 0",
    "delivery ch=1 tag=1 ex=ex rk=a ctag=ctag redelivered=false type=application/json headers=attempt=5 "
    "body=0123456789",
    "delivery ch=2 tag=2 ex=ex rk=b ctag=ctag redelivered=false type=- headers=body=",
    "delivery ch=1 tag=3 ex=ex rk=c ctag=ctag redelivered=false type=- headers=body=z",
    "cancelled ch=1 tag=ctag",
    "channel 2 ended: 404 NOT_FOUND - no queue 'x' in vhost '/'",
    "ended: connection closed by broker: 320 CONNECTION_FORCED - broker forced connection closure with reason "
    "'shutdown'",
};

TEST(CoreFeed, GivesTheSameEventsWhereverTheBytesAreSplit) {
    const std::string bytes = conversation();
    // Both ends are included, so one of the two feeds is empty in the first and last round. Each
    // split needs a new Harness, because the conversation ends the connection.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(fmt::format("split at {}", split));
        Harness h;
        h.open_on_connect = {1, 2};
        h.feed(std::string_view(bytes).substr(0, split));
        h.feed(std::string_view(bytes).substr(split));
        // Stops at the first bad split; one fault would otherwise be reported again for a great
        // many positions.
        ASSERT_EQ(h.log, CONVERSATION_EVENTS);
    }
    Harness h;
    h.open_on_connect = {1, 2};
    // The harshest split: no frame arrives whole. The view of the loop variable is fine here
    // because feed() copies the byte into its own buffer before returning.
    for (char c : bytes) h.feed(std::string_view(&c, 1));
    EXPECT_EQ(h.log, CONVERSATION_EVENTS);
}

TEST(CoreFeed, BodiesKeepRoomForAParserToReadPastTheirEnd) {
    // Split across frames, empty, or large: every body arrives with the padding spare, so the
    // consumer's JSON parser can read it where it lies.
    Harness h;
    h.open_on_connect = {1};
    const std::string large(5000, 'x');
    h.feed(handshake() + channel_open_ok(1) + deliver(1, 1, "a") + header(1, 10) + body(1, "01234") + body(1, "56789") +
           deliver(1, 2, "b") + header(1, 0) + deliver(1, 3, "c") + header(1, large.size()) + body(1, large));
    // The count comes first: a delivery that went missing would otherwise leave the loop below
    // with less to check and still pass.
    ASSERT_EQ(h.body_spare.size(), 3u);
    for (const std::size_t spare : h.body_spare) EXPECT_GE(spare, BODY_PADDING);

    // The buffers of deliveries that are gone carry later bodies: a short body after a long one
    // holds its own bytes only, with the padding spare still past its end.
    h.feed(deliver(1, 4, "d") + header(1, 5) + body(1, "short") + deliver(1, 5, "e") + header(1, 0));
    // The list keeps growing over both feeds, 3 + 2 entries, so the last loop checks the earlier
    // bodies again along with the new ones.
    ASSERT_EQ(h.body_spare.size(), 5u);
    // Second to last, because the empty message came after it. Had any of the 5000 'x' bytes
    // survived behind the short body, the line would not end in "short".
    EXPECT_TRUE(h.log[h.log.size() - 2].ends_with("body=short")) << h.log[h.log.size() - 2];
    EXPECT_TRUE(h.log.back().ends_with("body=")) << h.log.back();
    for (const std::size_t spare : h.body_spare) EXPECT_GE(spare, BODY_PADDING);
}

TEST(CoreFeed, AnswersTheBrokersClosesWithCloseOk) {
    Harness h;
    h.open_on_connect = {1};
    h.feed(handshake() + channel_open_ok(1));
    // Removes the handshake answers and the channel.open, so the single frame expected below can
    // only be the reply to the broker's close.
    h.core.output().clear();
    h.feed(channel_close(1, 406, "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'"));
    ASSERT_EQ(h.log.back(), "channel 1 ended: 406 PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'");
    auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_EQ(sent[0].method(), AMQP_CHANNEL_CLOSE_OK_METHOD);
    // The number is free again and a request on the dead channel fails instead of being sent.
    EXPECT_FALSE(h.core.queue_declare(1, "q", {}).has_value());
    // After a close from the broker, our close-ok finishes the exchange, so the number can be
    // reused at once. The next test covers the case where it cannot.
    EXPECT_EQ(h.core.allocate_channel(), 1);

    h.core.output().clear();
    h.feed(connection_close(403, "ACCESS_REFUSED - access to vhost '/' refused"));
    sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method(), AMQP_CONNECTION_CLOSE_OK_METHOD);
    // The state is already Ended while the close-ok still waits in the output, so a transport has
    // to write what is left there before it closes the socket.
    EXPECT_EQ(h.core.state(), Core::State::Ended);
}

// Both sides close channel 1 at the same moment. The broker's close still needs an answer, but it
// is not the answer to ours, so the channel stays reserved until the broker's close-ok arrives.
TEST(CoreFeed, AnswersABrokerCloseThatCrossesOursAndFreesTheChannelOnlyOnCloseOk) {
    Harness h;
    h.open_on_connect = {1};
    h.feed(handshake() + channel_open_ok(1));
    ASSERT_TRUE(h.core.close_channel(1).has_value());
    h.core.output().clear();
    h.log.clear();
    h.feed(channel_close(1, 406, "PRECONDITION_FAILED - unknown delivery tag 7"));
    auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].channel, 1);
    EXPECT_EQ(sent[0].method(), AMQP_CHANNEL_CLOSE_OK_METHOD);
    EXPECT_TRUE(h.log.empty()) << h.log.front();
    // Still ours until the broker confirms our close: the number may not be handed out again.
    EXPECT_NE(h.core.allocate_channel(), 1);

    amqp_channel_close_ok_t ok{};
    h.feed(method(1, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
    // The channel ends once and as our own doing. The broker's 406 is not reported, because we had
    // already given the channel up.
    EXPECT_EQ(h.log, std::vector<std::string>{"channel 1 ended: by us"});
    EXPECT_TRUE(h.core.is_open());
    EXPECT_EQ(h.core.allocate_channel(), 1);
}

TEST(CoreFeed, RejectsDeliveriesAboveTheMessageSizeLimitAndGoesOn) {
    Core::Options options;
    // The limit is inclusive: a body of 8 bytes is delivered and one of 9 is rejected. Both edges
    // are tried below.
    options.max_message_size = 8;
    Harness h(options);
    h.open_on_connect = {1};
    h.feed(handshake() + channel_open_ok(1));
    ASSERT_TRUE(h.core.basic_consume(1, "q", {}).has_value());
    amqp_basic_consume_ok_t consume_ok{bytes_of("ctag")};
    // The consume-ok ties the tag "ctag" to the consumer requested above. The core needs that link
    // to know whether deliveries with this tag expect an acknowledgement.
    h.feed(method(1, AMQP_BASIC_CONSUME_OK_METHOD, &consume_ok));
    h.core.output().clear();
    h.log.clear();
    // Announced far beyond the limit, sent in pieces; then an ordinary message and one exactly at the limit.
    h.feed(deliver(1, 7, "big") + header(1, 20) + body(1, std::string(12, 'x')) + body(1, std::string(8, 'y')) +
           deliver(1, 8, "small") + header(1, 2) + body(1, "ok") + deliver(1, 9, "edge") + header(1, 8) +
           body(1, "12345678"));
    // Message 7 gives one event, although its 12 + 8 body bytes still had to be read and skipped.
    // The messages behind it arrive whole, which shows that the core kept its place in the stream.
    EXPECT_EQ(h.log, (std::vector<std::string>{
                         "rejected ch=1 tag=7 rk=big size=20 limit=8",
                         "delivery ch=1 tag=8 ex=ex rk=small ctag=ctag redelivered=false type=- headers=body=ok",
                         "delivery ch=1 tag=9 ex=ex rk=edge ctag=ctag redelivered=false type=- headers=body=12345678",
                     }));
    auto sent = frames(h.core.output());
    // The nack for tag 7 is the only frame. Messages 8 and 9 are not acknowledged by the core;
    // that is up to whoever receives them.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].method(), AMQP_BASIC_NACK_METHOD);
    Pool pool;
    auto nack = sent[0].decode<amqp_basic_nack_t>(pool);
    EXPECT_EQ(nack.delivery_tag, 7u);
    // With requeue set, the broker could deliver the same oversized message again and again.
    EXPECT_FALSE(nack.requeue);
    EXPECT_TRUE(h.core.is_open());

    // A no-ack consumer has nothing to reject: the message is only dropped.
    Harness quiet(options);
    quiet.open_on_connect = {1};
    quiet.feed(handshake() + channel_open_ok(1));
    ConsumeOptions no_ack;
    // With no_ack the broker counts a message as settled once it is sent, so a nack would name a
    // tag that is not outstanding.
    no_ack.no_ack = true;
    ASSERT_TRUE(quiet.core.basic_consume(1, "q", no_ack).has_value());
    quiet.feed(method(1, AMQP_BASIC_CONSUME_OK_METHOD, &consume_ok));
    quiet.core.output().clear();
    quiet.feed(deliver(1, 3, "big") + header(1, 9) + body(1, "123456789"));
    EXPECT_EQ(quiet.log.back(), "rejected ch=1 tag=3 rk=big size=9 limit=8");
    EXPECT_TRUE(quiet.core.output().empty());
}

TEST(CoreHandshake, NamesTheConnectionAndLogsInWithExternal) {
    Core::Options options;
    options.connection_name = "tapewatch@box";
    options.external_auth = true;
    Harness h(options);
    h.core.output().clear();
    h.feed(start("AMQPLAIN PLAIN EXTERNAL"));
    auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    Pool pool;
    auto ok = sent[0].decode<amqp_connection_start_ok_t>(pool);
    EXPECT_EQ(view_of(ok.mechanism), "EXTERNAL");
    // EXTERNAL takes the identity from outside AMQP, for instance from a TLS client certificate,
    // so there is no user or password to send.
    EXPECT_EQ(view_of(ok.response), "");
    const FieldTable props = from_amqp(ok.client_properties);
    ASSERT_NE(props.find("connection_name"), nullptr);
    EXPECT_EQ(*props.find("connection_name"), FieldValue(std::string("tapewatch@box")));

    // When EXTERNAL is asked for but not offered, the core ends the connection with an error that
    // lists the offers. It does not fall back to PLAIN, although the broker has it.
    Harness refused(options);
    refused.feed(start("AMQPLAIN PLAIN"));
    ASSERT_EQ(refused.log.size(), 1u);
    EXPECT_NE(refused.log[0].find("does not offer EXTERNAL login (it offers: AMQPLAIN PLAIN)"), std::string::npos)
        << refused.log[0];

    // Without a name none is sent, as before.
    Harness plain;
    plain.core.output().clear();
    plain.feed(start());
    // Converted to a FieldTable within the same statement, because the temporary frames die at its
    // end and the decoded bytes point into them.
    const FieldTable plain_props =
        from_amqp(frames(plain.core.output())[0].decode<amqp_connection_start_ok_t>(pool).client_properties);
    EXPECT_EQ(plain_props.find("connection_name"), nullptr);
}

struct HostileCase {
    const char* name;
    std::string bytes;  // after the handshake and channel 1's open-ok
    // A part of the message is enough: the test looks for this text anywhere in the last log line.
    const char* error;
    // Expected in two places: in the error the core keeps, and in the connection.close it sends to
    // the broker.
    std::uint16_t code;
};

TEST(CoreFeed, RefusesHostileFramesAndTellsTheBroker) {
    // Only the 7 header bytes, with a size of 200000 and no such payload behind them. The core has
    // to refuse on the size field alone; waiting for the payload would give no error here. The
    // message says 200008 because it counts the 8 bytes around the payload.
    std::string oversized = frame(AMQP_FRAME_BODY, 1, "").substr(0, 3) + be32(200000);
    std::string bad_end = body(1, "x");
    bad_end.back() = '\0';
    // Each row breaks one rule on an open connection with channel 1 open. In "second body frame
    // overflows", 3 bytes fit into the announced 6 but 3 + 4 do not, so the sum is checked and not
    // just the single frame. The malformed row has a short string that claims 5 bytes and holds 2;
    // its literal is split so that "ab" is not read as part of the hex escape.
    const HostileCase cases[] = {
        {"oversized frame", oversized, "frame of 200008 bytes exceeds the frame size limit of 131072", 501},
        {"undersized method frame", frame(AMQP_FRAME_METHOD, 1, std::string("\x00\x14", 2)),
         "method frame of 2 bytes is too short", 501},
        {"undersized content header", deliver(1, 1, "k") + frame(AMQP_FRAME_HEADER, 1, std::string(10, '\0')),
         "content header of 10 bytes is too short", 501},
        {"wrong frame-end octet", bad_end, "frame-end octet", 501},
        {"unknown frame type", frame(5, 0, ""), "unknown frame type 5", 501},
        {"method on an unknown channel", channel_open_ok(9), "unknown channel 9", 504},
        {"content on an unknown channel", body(7, "x"), "unknown channel 7", 504},
        {"body larger than announced", deliver(1, 1, "k") + header(1, 4) + body(1, "hello"),
         "larger than the 4 bytes its header announced", 501},
        {"second body frame overflows", deliver(1, 1, "k") + header(1, 6) + body(1, "hel") + body(1, "lo!!"),
         "larger than the 6 bytes", 501},
        {"content header without a delivery", header(1, 3), "unexpected content header on channel 1", 505},
        {"method inside a message", deliver(1, 1, "k") + header(1, 5) + deliver(1, 2, "k"), "middle of a message", 505},
        {"heartbeat on a channel", frame(AMQP_FRAME_HEARTBEAT, 1, ""), "heartbeat frame on channel 1", 501},
        {"connection method on a channel",
         [] {
             // Connection methods belong on channel 0. This one is well formed, so the channel
             // number is the only thing wrong with it.
             amqp_connection_close_ok_t m{};
             return method(1, AMQP_CONNECTION_CLOSE_OK_METHOD, &m);
         }(),
         "on channel 1", 503},
        {"malformed arguments",
         frame(AMQP_FRAME_METHOD, 1,
               be32(AMQP_QUEUE_DECLARE_OK_METHOD) + "\x05"
                                                    "ab"),
         "malformed", 502},
        {"answer to no question",
         [] {
             // Encoded correctly, and it fails only because no queue_declare is waiting for an
             // answer on channel 1.
             amqp_queue_declare_ok_t m{bytes_of("q"), 0, 0};
             return method(1, AMQP_QUEUE_DECLARE_OK_METHOD, &m);
         }(),
         "unexpected AMQP_QUEUE_DECLARE_OK_METHOD on channel 1", 505},
        {"unknown method", frame(AMQP_FRAME_METHOD, 1, be32(0x00FF00FF)), "unknown method", 540},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.open_on_connect = {1};
        h.feed(handshake() + channel_open_ok(1));
        h.core.output().clear();
        h.feed(c.bytes + deliver(1, 99, "after"));  // nothing after the fault may be believed
        ASSERT_FALSE(h.log.empty());
        EXPECT_NE(h.log.back().find(c.error), std::string::npos) << h.log.back();
        EXPECT_EQ(h.log.back().find("delivery"), std::string::npos);
        ASSERT_TRUE(h.core.end_error().has_value());
        EXPECT_EQ(h.core.end_error()->kind(), ErrorKind::Protocol);
        EXPECT_EQ(h.core.end_error()->reply_code(), c.code);
        auto sent = frames(h.core.output());
        ASSERT_FALSE(sent.empty());
        Pool pool;
        // The close has to be the last frame: after it the core may not send anything more for the
        // stream it gave up on.
        ASSERT_EQ(sent.back().method(), AMQP_CONNECTION_CLOSE_METHOD);
        EXPECT_EQ(sent.back().decode<amqp_connection_close_t>(pool).reply_code, c.code);
        // An ended core uses no bytes, even for a well-formed frame. A caller that loops until 0,
        // as Harness does, stops here.
        EXPECT_EQ(h.core.feed(deliver(1, 5, "k")), 0u);
        // Later requests fail with the error that ended the connection, so a caller learns the
        // real cause whichever call it makes next.
        auto refused = h.core.basic_ack(1, 1);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), h.core.end_error()->message());
    }
}

// Covers a web server's answer, a broker that replies with its own protocol header, an older
// protocol version, a missing login mechanism, and handshake steps in the wrong order: tune before
// start, and open-ok before tune.
TEST(CoreFeed, RecognisesPeersThatAreNotAmqp091Brokers) {
    const std::pair<std::string, const char*> cases[] = {
        {"HTTP/1.0 400 Bad request\r\nServer: test\r\n\r\n",
         "the peer is not an AMQP 0-9-1 broker: it answered \"HTTP/1.0 400 Bad request\\r\\n"},
        {std::string("AMQP\x00\x01\x00\x00", 8), "does not support AMQP 0-9-1 (it offered protocol 1-0-0)"},
        {start("AMQPLAIN PLAIN", 8), "the broker speaks AMQP 0-8"},
        {start("EXTERNAL"), "does not offer PLAIN login (it offers: EXTERNAL)"},
        {tune(1, 4096, 0), "unexpected AMQP_CONNECTION_TUNE_METHOD"},
        {start() + open_ok(), "unexpected AMQP_CONNECTION_OPEN_OK_METHOD"},
    };
    for (const auto& [bytes, error] : cases) {
        SCOPED_TRACE(error);
        Harness h;
        h.feed(bytes);
        // Exactly one line: the connection ends without having been reported as opened, and the
        // error is reported once.
        ASSERT_EQ(h.log.size(), 1u);
        EXPECT_NE(h.log[0].find(error), std::string::npos) << h.log[0];
        EXPECT_EQ(h.core.state(), Core::State::Ended);
    }
}

TEST(CoreRequests, SplitsLargeBodiesIntoFramesOfTheNegotiatedSize) {
    Core::Options options;
    options.frame_max = 4096;
    Harness h(options);
    h.open_on_connect = {1};
    h.feed(start() + tune(2047, 131072, 0) + open_ok() + channel_open_ok(1));
    h.core.output().clear();
    std::string payload(10000, '\0');
    // The pattern repeats after 256 bytes, and a full body frame of 4088 bytes is not a multiple
    // of that, so pieces that are swapped or shifted would not compare equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    Properties props;
    props.delivery_mode = 2;
    ASSERT_TRUE(h.core.basic_publish(1, "ex", "rk", payload, props).has_value());
    auto sent = frames(h.core.output());
    // One method frame, one header and three bodies. A frame of 4096 bytes leaves 4088 for the
    // body, so 10000 bytes split into 4088 + 4088 + 1824.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].method(), AMQP_BASIC_PUBLISH_METHOD);
    EXPECT_EQ(sent[1].type, AMQP_FRAME_HEADER);
    std::string joined;
    for (std::size_t i = 2; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, AMQP_FRAME_BODY);
        // The agreed maximum covers the whole frame, so the 8 bytes around the payload count
        // towards it.
        EXPECT_LE(sent[i].payload.size() + 8, 4096u);
        joined += sent[i].payload;
    }
    EXPECT_EQ(joined, payload);

    // The same bytes, delivered back, reassemble exactly.
    std::string back = deliver(1, 1, "rk") + header(1, payload.size());
    for (std::size_t i = 2; i < sent.size(); ++i) back += body(1, sent[i].payload);
    h.feed(back);
    // Takes everything behind the first "body=" in the line. The fields before it are short fixed
    // texts, so the payload starts right there.
    EXPECT_EQ(h.log.back().substr(h.log.back().find("body=") + 5), payload);
}

TEST(CoreRequests, AcksAndNacksCarryTheirTagAndOneRpcRunsAtATime) {
    Harness h;
    h.open_on_connect = {1};
    h.feed(handshake() + channel_open_ok(1));
    h.core.output().clear();
    // Tags 41 and 42 were not delivered in this test, yet the requests go out: the core refuses a
    // tag it has handed out and seen settled, not one it does not know.
    ASSERT_TRUE(h.core.basic_ack(1, 41).has_value());
    ASSERT_TRUE(h.core.basic_nack(1, 42, false).has_value());
    auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 2u);
    Pool pool;
    auto ack = sent[0].decode<amqp_basic_ack_t>(pool);
    EXPECT_EQ(ack.delivery_tag, 41u);
    EXPECT_FALSE(ack.multiple);
    auto nack = sent[1].decode<amqp_basic_nack_t>(pool);
    EXPECT_EQ(nack.delivery_tag, 42u);
    EXPECT_FALSE(nack.requeue);

    ASSERT_TRUE(h.core.queue_declare(1, "q", {}).has_value());
    // The declare has no answer yet, so a second request that needs a reply is refused on this
    // channel and not queued. Acks and nacks are outside this rule, as they get no reply.
    auto second = h.core.queue_bind(1, "q", "ex", "", {});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message().find("still waiting"), std::string::npos);
}

struct AckFrame {
    std::uint32_t method;
    std::uint64_t tag;
    bool multiple;
    friend bool operator==(const AckFrame&, const AckFrame&) = default;
};

// Turns output into a list that compares in one step. Other methods stay in the list with tag 0,
// so a frame that interrupts a run of acks remains visible. The output should hold method frames
// only, since the id is read from the first four payload bytes.
std::vector<AckFrame> settlements(std::string_view out) {
    Pool pool;
    std::vector<AckFrame> result;
    for (const auto& f : frames(out)) {
        if (f.method() == AMQP_BASIC_ACK_METHOD) {
            auto a = f.decode<amqp_basic_ack_t>(pool);
            result.push_back({f.method(), a.delivery_tag, a.multiple != 0});
        } else if (f.method() == AMQP_BASIC_NACK_METHOD) {
            auto n = f.decode<amqp_basic_nack_t>(pool);
            result.push_back({f.method(), n.delivery_tag, n.multiple != 0});
        } else {
            result.push_back({f.method(), 0, false});
        }
    }
    return result;
}

TEST(CoreRequests, MergesAcksOfConsecutiveDeliveriesIntoOneMultipleAck) {
    Harness h;
    h.open_on_connect = {1, 2};
    h.feed(handshake() + channel_open_ok(1) + channel_open_ok(2));
    std::string burst;
    // The tags have to be handed out first. Whether an ack may cover earlier tags depends on which
    // deliveries are still outstanding on that channel.
    for (std::uint64_t tag = 1; tag <= 12; ++tag) burst += deliver(1, tag, "rk") + header(1, 1) + body(1, "x");
    burst += deliver(2, 1, "rk") + header(2, 1) + body(2, "x");
    h.feed(burst);
    h.core.output().clear();
    constexpr auto ACK = AMQP_BASIC_ACK_METHOD;
    constexpr auto NACK = AMQP_BASIC_NACK_METHOD;
    // Nacks are sent without requeue. A failed check leaves only this lambda, not the test, so the
    // frame comparison that follows still runs.
    const auto settle = [&](std::uint64_t tag, bool ack = true, std::uint16_t ch = 1) {
        ASSERT_TRUE((ack ? h.core.basic_ack(ch, tag) : h.core.basic_nack(ch, tag, false)).has_value()) << tag;
    };

    // In order, nothing left out: one frame acknowledging all three.
    settle(1), settle(2), settle(3);
    // Tag 3 with multiple set settles 1, 2 and 3 at once, so three calls cost a single frame.
    EXPECT_EQ(settlements(h.core.output()), (std::vector<AckFrame>{{ACK, 3, true}}));
    h.core.output().clear();

    // A nack in between is a frame of its own; the ack before it must not be widened over the
    // rejected tag (the nack would then name a tag no longer outstanding); the acks after it
    // merge, and their `multiple` leaves the rejected tag alone as it is no longer outstanding.
    settle(4), settle(5, false), settle(6), settle(7);
    // Ack 4 has nothing before it left to cover and keeps multiple off. Acks 6 and 7 become one
    // frame for 7.
    EXPECT_EQ(settlements(h.core.output()), (std::vector<AckFrame>{{ACK, 4, false}, {NACK, 5, false}, {ACK, 7, true}}));
    h.core.output().clear();

    // Out of order: 8 is still outstanding when 9 is acked, so 9 goes alone and is not widened
    // when 8 follows; another channel's ack or any other frame also ends the merging.
    settle(9), settle(8), settle(1, true, 2), settle(10);
    ASSERT_TRUE(h.core.basic_qos(1, 10, false).has_value());
    settle(11);
    EXPECT_EQ(settlements(h.core.output()), (std::vector<AckFrame>{{ACK, 9, false},
                                                                   {ACK, 8, false},
                                                                   {ACK, 1, false},
                                                                   {ACK, 10, false},
                                                                   {AMQP_BASIC_QOS_METHOD, 0, false},
                                                                   {ACK, 11, false}}));

    // Output taken by the writer is never rewritten: the next ack is a frame of its own.
    h.core.output().clear();
    // Clearing the output stands for the writer having taken it. Ack 11 is gone from the buffer,
    // so there is nothing left that 12 could be merged into.
    settle(12);
    EXPECT_EQ(settlements(h.core.output()), (std::vector<AckFrame>{{ACK, 12, false}}));

    // A delivery is settled once: a second ack or nack of a tag handed out is refused here
    // rather than closing the channel at the broker.
    h.core.output().clear();
    // Tag 3 was settled by the multiple ack and tag 5 by the nack. Both are refused, so the record
    // covers merged and rejected tags alike, and a refused call leaves nothing in the output.
    auto again = h.core.basic_ack(1, 3);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().message().find("already acknowledged"), std::string::npos);
    EXPECT_FALSE(h.core.basic_nack(1, 5, false).has_value());
    EXPECT_TRUE(h.core.output().empty());
}

// The same basic.ack a client sends for deliveries. Coming from the broker, it confirms messages
// that we published on the channel.
std::string broker_ack(std::uint16_t ch, std::uint64_t tag, bool multiple) {
    amqp_basic_ack_t m{tag, multiple};
    return method(ch, AMQP_BASIC_ACK_METHOD, &m);
}

std::string broker_nack(std::uint16_t ch, std::uint64_t tag, bool multiple) {
    amqp_basic_nack_t m{tag, multiple, 0};
    return method(ch, AMQP_BASIC_NACK_METHOD, &m);
}

TEST(CoreFeed, ReportsTheBrokersConfirmsOnlyOnAChannelThatAskedForThem) {
    Harness h;
    h.open_on_connect = {1, 2};
    h.feed(handshake() + channel_open_ok(1) + channel_open_ok(2));
    h.core.output().clear();
    ASSERT_TRUE(h.core.confirm_select(1).has_value());
    const auto sent = frames(h.core.output());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method(), AMQP_CONFIRM_SELECT_METHOD);
    amqp_confirm_select_ok_t ok{};
    // Answers the confirm_select above, so that channel 1 is in confirm mode before the first
    // confirm arrives.
    h.feed(method(1, AMQP_CONFIRM_SELECT_OK_METHOD, &ok));
    h.log.clear();

    // Channel 2 never asked: a stray basic.ack there is ignored and ends nothing.
    h.feed(broker_ack(1, 3, true) + broker_nack(1, 4, false) + broker_ack(2, 1, false) + broker_ack(1, 5, false));
    // An ack gives taken=true and a nack taken=false. A multiple confirm stays one event with its
    // highest tag; the core does not unfold it into tags 1, 2 and 3. ConfirmTally does that
    // counting.
    EXPECT_EQ(h.log, (std::vector<std::string>{"confirmed ch=1 tag=3 multiple=true taken=true",
                                               "confirmed ch=1 tag=4 multiple=false taken=false",
                                               "confirmed ch=1 tag=5 multiple=false taken=true"}));
}

// Publishes are numbered from 1 by counting calls, so five of them give tags 1 to 5. A multiple
// settles only what is still open up to its tag: after 4 and 2, a multiple 5 settles 1, 3 and 5.
// After 2, 3 and 1, a multiple 4 adds just one and leaves 5. Repeats, tag 0 and tag 9, which was
// not published, settle nothing.
TEST(ConfirmTally, SettlesSinglyMultiplyAndOutOfOrderOnce) {
    struct Step {
        std::uint64_t tag;
        bool multiple;
        std::uint64_t settled;    // how many this step settles
        std::uint64_t unsettled;  // left unsettled after it
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Five publishes in every case.
    const std::vector<Case> cases{
        {"in order, one at a time",
         {{1, false, 1, 4}, {2, false, 1, 3}, {3, false, 1, 2}, {4, false, 1, 1}, {5, false, 1, 0}}},
        {"one multiple for all", {{5, true, 5, 0}}},
        {"out of order, then a multiple over them", {{4, false, 1, 4}, {2, false, 1, 3}, {5, true, 3, 0}}},
        {"a gap filled closes the run", {{2, false, 1, 4}, {3, false, 1, 3}, {1, false, 1, 2}, {4, true, 1, 1}}},
        {"repeats and unknown tags settle nothing",
         {{2, true, 2, 3},
          {2, false, 0, 3},
          {1, true, 0, 3},
          {0, false, 0, 3},
          {9, false, 0, 3},
          {4, false, 1, 2},
          {4, false, 0, 2}}},
    };
    for (const auto& c : cases) {
        ConfirmTally tally;
        for (int i = 0; i < 5; ++i) tally.published();
        // With five messages open the tally must not claim to be done; the steps below check only
        // the states after a settle.
        EXPECT_FALSE(tally.all_settled()) << c.name;
        for (const auto& step : c.steps) {
            // The return value is the number newly settled, so a caller can subtract it from a
            // count without taking a repeated confirm off twice.
            EXPECT_EQ(tally.settle(step.tag, step.multiple), step.settled) << c.name << ", tag " << step.tag;
            EXPECT_EQ(tally.unsettled(), step.unsettled) << c.name << ", tag " << step.tag;
            EXPECT_EQ(tally.all_settled(), step.unsettled == 0) << c.name << ", tag " << step.tag;
        }
    }
}

TEST(ErrorText, CarriesCodeNameAndBrokerText) {
    struct Case {
        std::uint16_t code;
        const char* text;
        const char* expected;
    };
    // Text that already starts with the code's name is used as it is, so the name is not doubled;
    // otherwise the name is put in front. Empty text leaves no trailing dash, and a code without a
    // known name reads UNKNOWN.
    const Case cases[] = {
        {404, "NOT_FOUND - no queue 'x' in vhost '/'", "404 NOT_FOUND - no queue 'x' in vhost '/'"},
        {406, "inequivalent arg 'x-message-ttl'", "406 PRECONDITION_FAILED - inequivalent arg 'x-message-ttl'"},
        {403, "", "403 ACCESS_REFUSED"},
        {320, "CONNECTION_FORCED - bye", "320 CONNECTION_FORCED - bye"},
        {999, "odd", "999 UNKNOWN - odd"},
        {8, "x", "8 UNKNOWN - x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto error = Error::from_reply(ErrorKind::ChannelClosed, c.code, c.text);
        EXPECT_EQ(error.message(), c.expected);
        // The number survives even when it has no name, so callers can compare the code without
        // parsing the text.
        EXPECT_EQ(error.reply_code(), c.code);
    }
}

}  // namespace
}  // namespace platform::amqp::detail
