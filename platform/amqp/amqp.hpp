#pragma once

// The whole client in one include.
#include "platform/amqp/channel.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/consumer.hpp"
#include "platform/amqp/error.hpp"
#include "platform/amqp/field_table.hpp"
#include "platform/amqp/message.hpp"
#include "platform/amqp/options.hpp"
#include "platform/amqp/uri.hpp"
