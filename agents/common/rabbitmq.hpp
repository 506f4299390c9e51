#pragma once
// The broker library of the agents: one AMQP connection with a fixed pool of channel slots,
// health checks and lazy reconnection, the exchange whitelist, fanout exchanges, queues with a
// message time-to-live and a dead-letter queue (re-created when the broker holds them with other
// arguments), per-instance queue selection held by an exclusive consumer, consuming, and periodic
// binding maintenance.
//
// Executors: every operation is an awaitable that may be awaited from any executor of the
// runtime, by several tasks at once; the pool guards its connection and its slots with
// asynchronous reader-writer locks served in arrival order. A slot lock is always taken before
// the connection lock, never the reverse.
//
// Errors: every failure is a `QuorvalisError` of kind RabbitMQError whose text names what failed
// and carries the lower-level error's text; the AMQP client's error behind it stays reachable for
// decisions on its reply code. Nothing here logs at ERROR; callers decide.
//
// Channels: each channel handed out is new and belongs to the caller alone; releasing the last
// handle closes it. Every operation below closes the channels it obtained before it returns.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/common/error.hpp"
#include "platform/amqp/channel.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/consumer.hpp"
#include "platform/async/rw_lock.hpp"

namespace quorvalis::common {

/// The exchanges a queue may be bound to with `bind_queue_to_exchange`; exact, case-sensitive.
/// The order is the order of the refusal text.
inline constexpr std::array<std::string_view, 14> KNOWN_EXCHANGES = {
    "quorvalis.api.commands",
    "quorvalis.alerts",
    "quorvalis.alerts.enriched",
    "quorvalis.alerts.evaluated",
    "quorvalis.bars",
    "quorvalis.candles",
    "quorvalis.config.updates",
    "quorvalis.market-data",
    "quorvalis.news",
    "quorvalis.news.context",
    "quorvalis.pattern-alerts",
    "quorvalis.universe.updates",
    "quorvalis.volume-acceleration",
    "quorvalis.watchlist.commands",
};

/// Whether the broker refused a queue declaration because it already holds the queue with other
/// arguments (and deleting it would let the declaration through), as opposed to refusing the
/// arguments themselves or the queue for another reason.
[[nodiscard]] bool is_inequivalent_arguments(const platform::amqp::Error& error) noexcept;

/// Whether the broker refused with ACCESS_REFUSED (403). Answered to an exclusive basic.consume it
/// means another consumer holds the queue.
[[nodiscard]] bool is_access_refused(const platform::amqp::Error& error) noexcept;

/// Where a queue lives: `Classic` on the node it was declared on, gone with that node (and, not
/// durable, with any broker restart); `Quorum` durable and replicated over the cluster's nodes,
/// led from the node the declaring client is connected to.
enum class QueueType : std::uint8_t { Classic, Quorum };

/// "classic" or "quorum": the names the configuration and the broker use.
[[nodiscard]] std::string_view queue_type_name(QueueType type) noexcept;

/// How long a parked message (see `WantedQueues::parking`) is kept for the operator: a week.
inline constexpr std::uint64_t PARKING_TTL_MS = 7ULL * 24 * 60 * 60 * 1000;
/// At most this many messages are parked for one queue; the oldest make room.
inline constexpr std::uint64_t PARKING_MAX_LENGTH = 10'000;

/// What a consumer's queue, its dead-letter queue and its parking queue are declared with.
struct QueueSettings {
    QueueType type = QueueType::Classic;
    /// Time-to-live of a message in the queue, after which it is dead-lettered.
    std::uint64_t message_ttl_ms = 5000;
    /// Time-to-live of a message in the dead-letter queue.
    std::uint64_t dlq_ttl_ms = 60000;
    /// The broker deletes a queue nobody has consumed or declared for this long (x-expires); 0
    /// keeps it for ever.
    std::uint64_t expires_ms = 0;
};

/// One queue as it is to be declared.
struct WantedQueue {
    std::string name;
    platform::amqp::QueueDeclareOptions options;
};

/// The three queues of one consumer's queue `queue`.
struct WantedQueues {
    /// The queue itself: dead-letters expired and rejected messages to `dlq`.
    WantedQueue queue;
    /// Where they wait to be read back late: "{queue}.dlq" unless named otherwise. Dead-letters
    /// what its reader rejects, and what expires unread, to `parking`.
    WantedQueue dlq;
    /// Where messages from `dlq` that cannot be read back are moved once, so they never block
    /// the ones behind them, and kept for the operator for PARKING_TTL_MS: "{queue}.dlq.unreadable".
    WantedQueue parking;
};

/// The arguments every declaration of these queues uses, and every check of them compares with:
/// one place decides them. `dlq` empty means "{queue}.dlq".
[[nodiscard]] WantedQueues wanted_queues(const std::string& queue, const QueueSettings& settings, std::string dlq = {});

/// The fanout exchange as this library declares it; a check of an existing set-up compares
/// against it.
[[nodiscard]] platform::amqp::ExchangeDeclareOptions fanout_options();

/// How many candidate names `claim_unique_queue` tries by default: far more terminals than one
/// desk runs on one exchange.
inline constexpr std::uint32_t MAX_QUEUE_CANDIDATES = 200;

/// Candidate `index` of the per-instance queue names: "{exchange}.{base_name}" for 0, then
/// "{exchange}.{base_name}-{index}".
[[nodiscard]] std::string candidate_queue_name(std::string_view exchange, std::string_view base_name,
                                               std::uint32_t index);

/// The broker steps of choosing a queue, one candidate at a time. A seam: the pool answers them
/// from the broker, tests from a script.
struct QueueChoiceSteps {
    using Probe =
        std::function<boost::asio::awaitable<std::expected<std::uint32_t, QuorvalisError>>(const std::string&)>;
    using Step = std::function<boost::asio::awaitable<std::expected<void, QuorvalisError>>(const std::string&)>;
    /// Passive declaration: the queue's consumer count, or the refusal (404 when it does not exist).
    Probe probe;
    /// Declares the queue and its dead-letter queue (migrating other arguments) and binds it.
    Step prepare;
    /// Consumes the queue exclusively and keeps the consumer.
    Step consume;
    /// Named in the line that reports a newly created queue.
    std::uint64_t message_ttl_ms = 0;
};

/// Walks the candidates of `base_name` on `exchange` in order and returns the first one this
/// instance now consumes exclusively. A candidate that has consumers, or whose exclusive consume
/// is refused with 403 (another instance took it between the probe and the consume), is passed
/// over; a candidate that does not exist is created. Any other failure ends the search with its
/// error. Errors: "Failed to check queue '{}': {}", those of `prepare` and `consume` unchanged,
/// "Could not find available queue after {} attempts (base: {})".
boost::asio::awaitable<std::expected<std::string, QuorvalisError>> choose_queue(std::string exchange,
                                                                                std::string base_name,
                                                                                std::uint32_t max_attempts,
                                                                                QueueChoiceSteps steps);

/// The queue an instance consumes, and its consumer.
struct ClaimedQueue {
    std::string name;
    platform::amqp::Consumer consumer;
};

/// The name of the queue a consumer holds now, shared with its binding maintenance: a consumer
/// that has to move to another queue changes it, and the maintenance follows. Any thread.
class HeldQueue {
public:
    explicit HeldQueue(std::string name) : name_(std::move(name)) {}
    [[nodiscard]] std::string get() const {
        std::lock_guard lock(mutex_);
        return name_;
    }
    void set(std::string name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }

private:
    mutable std::mutex mutex_;
    std::string name_;
};

/// How often the binding-maintenance task verifies its binding.
inline constexpr std::chrono::seconds BINDING_MAINTENANCE_PERIOD{300};

/// Inside a coroutine, build it as a named variable and move it into `create`: g++ 12 destroys a
/// braced aggregate temporary that appears in a co_await expression twice (a double free of `url`).
struct RabbitMQPoolConfig {
    /// AMQP URI of the broker (amqp:// or amqps://, user, password, host, port, vhost), or the
    /// URIs of a cluster's nodes separated by commas: each connection attempt tries them in
    /// order, starting after the one that failed last.
    std::string url;
    /// Number of channel slots; at least 1.
    std::size_t pool_size = 1;
};

/// How a pool connects, beyond its URIs.
struct RabbitMQConnectPolicy {
    /// The heartbeat proposed for a URI that names none (`?heartbeat=`); unset takes the broker's.
    std::optional<std::uint16_t> default_heartbeat;
    /// With several URIs, the first connection starts at the one this names, by a hash that is
    /// the same on every run and every machine; empty starts at the first. Later attempts go on in
    /// the list's order from there.
    std::string start_key;
};

/// Which of `count` brokers a pool whose `start_key` is `key` connects to first.
[[nodiscard]] std::size_t starting_broker(std::string_view key, std::size_t count) noexcept;

class RabbitMQPool {
public:
    using ChannelHandle = std::shared_ptr<platform::amqp::Channel>;
    template <class T>
    using Result = std::expected<T, QuorvalisError>;

    /// Connects and opens `pool_size` slot channels; no partial pool is ever returned. The pool
    /// keeps the awaiting executor for its locks and for the maintenance task.
    /// Errors: "Invalid pool size 0: ...", "Failed to connect: {}" (also for a bad URI, naming its
    /// position in a list), "Failed to create channel {}: {}".
    static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> create(RabbitMQPoolConfig config);
    /// As above, naming the connection: the broker shows `connection_name` in rabbitmqctl
    /// list_connections and its management UI; empty means "<program>@<host name>".
    static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> create(RabbitMQPoolConfig config,
                                                                                std::string connection_name);
    /// As above, connecting as `policy` says.
    static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> create(RabbitMQPoolConfig config,
                                                                                std::string connection_name,
                                                                                RabbitMQConnectPolicy policy);

    /// A newly opened channel, after checking (and if closed, replacing) the next slot's channel.
    /// The slot's own channel is never handed out.
    /// Errors: those of `create_channel_internal` unchanged;
    /// "Failed to create replacement channel for slot {}: {}".
    boost::asio::awaitable<Result<ChannelHandle>> get_healthy_channel();

    /// A newly opened channel that no slot guards, after reconnecting a dead connection.
    /// Errors: those of `reconnect_if_needed` unchanged; "Failed to create channel: {}".
    boost::asio::awaitable<Result<ChannelHandle>> create_channel_internal();

    /// Makes one connection attempt when the connection is dead (with several URIs: one round
    /// through them, starting after the one that failed); does nothing when it is alive.
    /// Error: "Failed to reconnect to RabbitMQ: {}".
    boost::asio::awaitable<Result<void>> reconnect_if_needed();

    /// The heartbeat interval negotiated on the current connection, in seconds (0: off).
    boost::asio::awaitable<std::uint16_t> negotiated_heartbeat();

    /// The next slot index, cycling 0 .. pool_size-1 across all callers. Any thread.
    std::size_t next_channel_index() noexcept;

    /// Binds `queue` to the fanout `exchange` (declared first) with an empty routing key.
    /// Refuses an exchange outside KNOWN_EXCHANGES before any broker traffic.
    boost::asio::awaitable<Result<void>> bind_queue_to_exchange(std::string queue, std::string exchange);

    /// Declares `queue_name` (x-message-ttl, dead-lettered through the default exchange to
    /// `dlq_name`) and then `dlq_name` (x-message-ttl only). A queue that the broker holds with
    /// other arguments is deleted, with its messages, and declared again.
    boost::asio::awaitable<Result<void>> setup_queues_with_message_ttl(std::string queue_name, std::string dlq_name,
                                                                       std::uint64_t message_ttl_ms,
                                                                       std::uint64_t dlq_ttl_ms);
    /// As above with the type, time-to-lives and expiry of `settings` (see `wanted_queues`). A
    /// queue held as the other type, or with another expiry, is deleted and declared again.
    boost::asio::awaitable<Result<void>> setup_queues(std::string queue_name, QueueSettings settings);

    /// Declares `queue` as wanted, deleting and declaring it again when the broker holds it with
    /// other arguments.
    boost::asio::awaitable<Result<void>> declare_queue(WantedQueue queue);

    /// Finds this instance's queue on `exchange` and holds it: declares the fanout exchange, then
    /// walks the candidates with `choose_queue`, declaring each chosen queue with its dead-letter
    /// queue, binding it, and consuming it exclusively (manual acknowledgement, `prefetch_count`)
    /// under `consumer_tag`. No other consumer can then share the queue. Errors: those of
    /// `choose_queue`.
    boost::asio::awaitable<Result<ClaimedQueue>> claim_unique_queue(
        std::string exchange, std::string base_name, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
        std::uint32_t max_attempts, std::string consumer_tag, std::uint16_t prefetch_count);
    /// As above with the queues of `settings`. A quorum queue's broker lets a second consumer
    /// in beside an exclusive one, so there a consume that finds another consumer beside its own
    /// gives the queue up as taken.
    boost::asio::awaitable<Result<ClaimedQueue>> claim_unique_queue(std::string exchange, std::string base_name,
                                                                    QueueSettings settings, std::uint32_t max_attempts,
                                                                    std::string consumer_tag,
                                                                    std::uint16_t prefetch_count);

    /// Starts consuming `queue` with manual acknowledgement on a channel of its own (basic.qos
    /// with `prefetch_count`, 0 meaning no limit). The consumer owns that channel. `exclusive`:
    /// no other consumer may share the queue; the broker refuses with 403 when one already does.
    boost::asio::awaitable<Result<platform::amqp::Consumer>> consume(std::string queue, std::string consumer_tag,
                                                                     std::uint16_t prefetch_count,
                                                                     bool exclusive = false);

    /// `consume` with `exclusive`, and for a quorum queue, whose broker lets a second consumer in
    /// beside an exclusive one, the same outcome as the broker gives for a classic queue: the
    /// queue is this consumer's alone, or it is refused with 403 ("Failed to start consuming:
    /// another consumer holds the queue") when another consumer keeps it. Two instances that take
    /// the queue at the same moment settle it between them: one keeps it, the other is refused.
    boost::asio::awaitable<Result<platform::amqp::Consumer>> consume_alone(std::string queue, std::string consumer_tag,
                                                                           std::uint16_t prefetch_count,
                                                                           QueueType type);

    /// One maintenance pass: binds `queue` to `exchange` again, and re-creates the exchange and
    /// binds once more when the broker says it is missing. No whitelist.
    boost::asio::awaitable<Result<void>> ensure_fanout_binding(std::string queue, std::string exchange);

    [[nodiscard]] const RabbitMQPoolConfig& config() const noexcept { return config_; }
    [[nodiscard]] std::size_t pool_size() const noexcept { return channels_.size(); }
    /// The executor the pool was created on.
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    RabbitMQPool(const RabbitMQPool&) = delete;
    RabbitMQPool& operator=(const RabbitMQPool&) = delete;
    ~RabbitMQPool();

private:
    using ConnectionLock = platform::async::RwLock<std::shared_ptr<platform::amqp::Connection>>;
    using SlotLock = platform::async::RwLock<ChannelHandle>;
    /// Channels an operation obtained; closed together when it ends.
    using Held = std::vector<ChannelHandle>;

    RabbitMQPool(RabbitMQPoolConfig config, boost::asio::any_io_executor executor,
                 std::shared_ptr<platform::amqp::Connection> connection, std::vector<ChannelHandle> slots);

    /// The parsed URIs, their masked texts for the log, and which one is in use.
    struct Brokers {
        std::vector<platform::amqp::Uri> uris;
        std::vector<std::string> masked;
        std::size_t current = 0;
    };
    /// One round through the brokers from `brokers.current + skip`; on success `current` names
    /// the one that answered. With several brokers, each failure and the success are logged.
    static boost::asio::awaitable<std::expected<std::shared_ptr<platform::amqp::Connection>, platform::amqp::Error>>
    connect_any(Brokers& brokers, std::size_t skip);

    static boost::asio::awaitable<void> close_all(Held& held);
    /// The consumer count of `queue` by a passive declaration on the first channel of `held`
    /// (opened when needed). Errors: the channel's, or the declaration's refusal (404 when the
    /// queue does not exist, which also closes the channel).
    boost::asio::awaitable<Result<std::uint32_t>> consumers_of(Held& held, const std::string& queue);
    boost::asio::awaitable<Result<void>> declare_fanout(Held& held, const std::string& exchange);
    boost::asio::awaitable<Result<void>> bind(Held& held, const std::string& queue, const std::string& exchange);
    /// One queue.bind on a healthy channel; a refusal keeps the broker's error and says which
    /// binding failed (`when` follows the exchange's name: " after re-creating").
    boost::asio::awaitable<Result<void>> bind_once(Held& held, const std::string& queue, const std::string& exchange,
                                                   std::string_view when = {});
    /// How the log lines and errors of `declare_or_migrate` name a queue of one role.
    struct QueueWording {
        std::string_view noun;               ///< "queue", "DLQ"
        std::string_view title;              ///< the same at the start of a line
        std::string_view ttl;                ///< what its time-to-live is called
        std::string_view migration_channel;  ///< said after "Failed to create migration channel"
    };
    /// Declares `name` on `channel`; when the broker holds it with other arguments, deletes it and
    /// declares it again on a fresh channel (the refusal closed the first).
    boost::asio::awaitable<Result<void>> declare_or_migrate(Held& held, ChannelHandle channel, const std::string& name,
                                                            const platform::amqp::QueueDeclareOptions& options,
                                                            const QueueWording& words, std::uint64_t ttl_ms);
    boost::asio::awaitable<Result<void>> declare_queues(Held& held, const WantedQueues& wanted,
                                                        const QueueSettings& settings);
    boost::asio::awaitable<Result<void>> verify_binding(Held& held, const std::string& queue,
                                                        const std::string& exchange);

    RabbitMQPoolConfig config_;
    Brokers brokers_;  // guarded by the connection lock
    boost::asio::any_io_executor executor_;
    ConnectionLock connection_;
    std::vector<std::unique_ptr<SlotLock>> channels_;
    std::atomic<std::uint64_t> next_index_{0};
};

/// Starts the detached binding-maintenance task for `queue` on `exchange` on the pool's executor
/// and returns at once: a first pass runs immediately, then one every `period`, measured from the
/// first; passes that fell due during a long pass run back to back. A failed pass is logged at
/// WARN and never ends the task, which holds a share of the pool and runs until its runtime stops.
/// Logs nothing itself; the caller logs the start line at its own call site. Any thread.
void start_binding_maintenance(std::shared_ptr<RabbitMQPool> pool, std::string queue, std::string exchange,
                               std::chrono::steady_clock::duration period = BINDING_MAINTENANCE_PERIOD);
/// As above for the queue `queue` names at each pass. With `settings`, each pass also declares
/// that queue's dead-letter queue again: a queue that expires when unused would otherwise lose
/// it while the terminal consumes for longer than the expiry without reconnecting.
void start_binding_maintenance(std::shared_ptr<RabbitMQPool> pool, std::shared_ptr<const HeldQueue> queue,
                               std::string exchange,
                               std::chrono::steady_clock::duration period = BINDING_MAINTENANCE_PERIOD,
                               std::optional<QueueSettings> settings = std::nullopt);

}  // namespace quorvalis::common
