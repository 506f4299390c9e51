#pragma once

// Conversions between our value types and rabbitmq-c's codec structures. Internal: only the
// protocol core and its tests include this.

#include <amqp.h>
#include <amqp_framing.h>

#include <string>
#include <string_view>

#include "platform/amqp/field_table.hpp"
#include "platform/amqp/message.hpp"

namespace platform::amqp::detail {

/// A view of `s` for rabbitmq-c (which never writes through encode inputs).
inline amqp_bytes_t bytes_of(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline std::string_view view_of(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

/// Builds rabbitmq-c's table from ours; memory comes from `pool` and views into `table`.
amqp_table_t to_amqp(const FieldTable& table, amqp_pool_t& pool);
FieldTable from_amqp(const amqp_table_t& table);

/// Fills `out` (flags included) from `properties`, allocating from `pool`.
void to_amqp(const Properties& properties, amqp_basic_properties_t& out, amqp_pool_t& pool);
Properties from_amqp(const amqp_basic_properties_t& properties);

/// RAII for amqp_pool_t.
class Pool {
public:
    explicit Pool(std::size_t page_size = 16 * 1024) { init_amqp_pool(&pool_, page_size); }
    ~Pool() { empty_amqp_pool(&pool_); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    amqp_pool_t& get() { return pool_; }
    /// Frees the allocations but keeps the pages for reuse.
    void recycle() { recycle_amqp_pool(&pool_); }

private:
    amqp_pool_t pool_{};
};

}  // namespace platform::amqp::detail
