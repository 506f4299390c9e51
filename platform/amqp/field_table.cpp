/*
 * Keeps the entries in a vector searched linearly, so insertion order survives and set() never
 * adds a key twice.
 */
#include "platform/amqp/field_table.hpp"

#include <algorithm>

namespace platform::amqp {

FieldTable::FieldTable(std::initializer_list<FieldEntry> entries) {
    // Going through set() settles duplicates: {a:1, b:2, a:3} becomes a:3, b:2.
    for (const auto& e : entries) set(e.key, e.value);
}

FieldTable& FieldTable::set(std::string key, FieldValue value) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const FieldEntry& e) { return e.key == key; });
    if (it != entries_.end()) {
        it->value = std::move(value);
    } else {
        entries_.push_back(FieldEntry{std::move(key), std::move(value)});
    }
    return *this;
}

const FieldValue* FieldTable::find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const FieldEntry& e) { return e.key == key; });
    return it == entries_.end() ? nullptr : &it->value;
}

// Order counts: the same entries inserted in another order compare unequal.
bool operator==(const FieldTable& a, const FieldTable& b) { return a.entries_ == b.entries_; }

}  // namespace platform::amqp
