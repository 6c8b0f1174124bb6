#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

namespace pellora::json {
namespace {

// A float as the reader's messages show it: positional digits, never an exponent, and at least
// one decimal so that 51820.0 is told apart from the integer 51820.
std::string float_text(double value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = scientific.find('e');
    const bool negative = scientific.front() == '-';
    std::string digits;
    for (const char c : scientific.substr(0, e)) {
        if (c >= '0' && c <= '9') digits += c;
    }
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    // digits = d0 d1 d2 ... with the decimal point after d0, shifted by exponent.
    const int point = exponent + 1;
    std::string text = negative ? "-" : "";
    if (point <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// What was found, as the messages name it: "floating point `51820.0`", "string \"yes\"", "map".
std::string unexpected(const nlohmann::json& found) {
    switch (found.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", found.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", found.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", found.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(found.get<double>()));
        case nlohmann::json::value_t::string: return "string " + quoted(found.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::binary: return "byte array";
        case nlohmann::json::value_t::discarded: break;
    }
    return "unknown value";
}

// A JSON integer that fits Int; a float or an integer out of range fails.
template <class Int>
Int read_integer(const nlohmann::json& raw, std::string_view expected) {
    if (raw.is_number_unsigned()) {
        const auto n = raw.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) detail::invalid_value(raw, expected);
        return static_cast<Int>(n);
    }
    if (raw.is_number_integer()) {
        const auto n = raw.get<std::int64_t>();
        if (!std::in_range<Int>(n)) detail::invalid_value(raw, expected);
        return static_cast<Int>(n);
    }
    detail::invalid_type(raw, expected);
}

}  // namespace

namespace detail {

void fail(std::string message) { throw ReadFailure{std::move(message)}; }

void invalid_type(const nlohmann::json& found, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", unexpected(found), expected));
}

void invalid_value(const nlohmann::json& found, std::string_view expected) {
    fail(fmt::format("invalid value: {}, expected {}", unexpected(found), expected));
}

}  // namespace detail

std::optional<Value> Value::member(std::string_view key) const {
    if (!node_->is_object()) return std::nullopt;
    const auto found = node_->find(key);
    if (found == node_->end()) return std::nullopt;
    return with(*found);
}

const std::vector<std::string>& Value::duplicate_keys() const {
    static const std::vector<std::string> none;
    return document_ ? document_->duplicate_keys(*node_) : none;
}

bool read_value(const Value& value, Tag<bool>) {
    if (!value.raw().is_boolean()) detail::invalid_type(value.raw(), "a boolean");
    return value.raw().get<bool>();
}

std::int32_t read_value(const Value& value, Tag<std::int32_t>) {
    return read_integer<std::int32_t>(value.raw(), "i32");
}

std::int64_t read_value(const Value& value, Tag<std::int64_t>) {
    return read_integer<std::int64_t>(value.raw(), "i64");
}

std::uint16_t read_value(const Value& value, Tag<std::uint16_t>) {
    return read_integer<std::uint16_t>(value.raw(), "u16");
}

std::uint32_t read_value(const Value& value, Tag<std::uint32_t>) {
    return read_integer<std::uint32_t>(value.raw(), "u32");
}

std::uint64_t read_value(const Value& value, Tag<std::uint64_t>) {
    return read_integer<std::uint64_t>(value.raw(), "u64");
}

double read_value(const Value& value, Tag<double>) {
    if (!value.raw().is_number()) detail::invalid_type(value.raw(), "f64");
    return value.raw().get<double>();
}

std::string read_value(const Value& value, Tag<std::string>) {
    if (!value.raw().is_string()) detail::invalid_type(value.raw(), "a string");
    return value.raw().get<std::string>();
}

Uuid read_value(const Value& value, Tag<Uuid>) {
    if (!value.raw().is_string()) detail::invalid_type(value.raw(), "a UUID string");
    const auto uuid = parse_uuid(value.raw().get_ref<const std::string&>());
    if (!uuid) detail::invalid_value(value.raw(), "a UUID");
    return *uuid;
}

RecordReader::RecordReader(const Value& value, std::string_view record_name, std::span<const std::string_view> keys)
    : value_(value), record_name_(record_name), keys_(keys) {
    const auto& raw = value.raw();
    if (raw.is_array()) {
        if (raw.size() > keys.size()) {
            detail::fail(fmt::format("invalid length {}, expected fewer elements in array", raw.size()));
        }
        return;
    }
    if (!raw.is_object()) detail::invalid_type(raw, fmt::format("struct {}", record_name));
    for (const auto& repeated : value.duplicate_keys()) {
        if (std::find(keys.begin(), keys.end(), repeated) != keys.end()) {
            detail::fail(fmt::format("duplicate field `{}`", repeated));
        }
    }
}

std::optional<Value> RecordReader::find(std::string_view key) const {
    if (!array_form()) return value_.member(key);
    const auto position = std::find(keys_.begin(), keys_.end(), key);
    if (position == keys_.end()) throw std::logic_error(fmt::format("{} has no key {}", record_name_, key));
    const auto index = static_cast<std::size_t>(position - keys_.begin());
    if (index >= value_.raw().size()) return std::nullopt;
    return value_.with(value_.raw()[index]);
}

void RecordReader::missing(std::string_view key) const {
    if (array_form()) {
        detail::fail(fmt::format("invalid length {}, expected struct {} with {} elements", value_.raw().size(),
                                 record_name_, keys_.size()));
    }
    detail::fail(fmt::format("missing field `{}`", key));
}

}  // namespace pellora::json
