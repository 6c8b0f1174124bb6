#pragma once

#include "json/document.hpp"
#include "json/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Strict typed reading of JSON: a wrong type, a missing required key or a repeated known key fails
// the whole read with one message; keys a record does not know are skipped. A record is read from
// an object (keys in any order) or from an array holding its values in table order.
//
// A type becomes readable by declaring, next to it, `T read_value(const json::Value&, json::Tag<T>)`
// (found by argument-dependent lookup); records implement it with a RecordReader.
namespace pellora::json {

template <class T>
struct Tag {};

// One node of a document, for the typed readers.
class Value {
public:
    Value(const Document& document, const nlohmann::json& node) : document_(&document), node_(&node) {}
    // A value parsed elsewhere: repeated keys can no longer be told apart and go unnoticed.
    explicit Value(const nlohmann::json& node) : node_(&node) {}

    const nlohmann::json& raw() const { return *node_; }
    // The member `key` of an object; nullopt when absent or when this is not an object.
    std::optional<Value> member(std::string_view key) const;
    Value with(const nlohmann::json& node) const { return document_ ? Value(*document_, node) : Value(node); }
    const std::vector<std::string>& duplicate_keys() const;

private:
    const Document* document_ = nullptr;
    const nlohmann::json* node_;
};

namespace detail {

// Thrown by the readers and turned into a JsonError by read_json; never escapes it.
struct ReadFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message);
[[noreturn]] void invalid_type(const nlohmann::json& found, std::string_view expected);
[[noreturn]] void invalid_value(const nlohmann::json& found, std::string_view expected);

}  // namespace detail

bool read_value(const Value& value, Tag<bool>);
// Integers accept only JSON integers within range: 51820.0 is not an i32, 2^31 is not either.
std::int32_t read_value(const Value& value, Tag<std::int32_t>);
std::int64_t read_value(const Value& value, Tag<std::int64_t>);
std::uint16_t read_value(const Value& value, Tag<std::uint16_t>);
std::uint32_t read_value(const Value& value, Tag<std::uint32_t>);
std::uint64_t read_value(const Value& value, Tag<std::uint64_t>);
// Any JSON number.
double read_value(const Value& value, Tag<double>);
std::string read_value(const Value& value, Tag<std::string>);
Uuid read_value(const Value& value, Tag<Uuid>);

template <class T>
T read_as(const Value& value) {
    return read_value(value, Tag<T>{});
}

// Null reads as nullopt; anything else must be a T.
template <class T>
std::optional<T> read_value(const Value& value, Tag<std::optional<T>>) {
    if (value.raw().is_null()) return std::nullopt;
    return read_as<T>(value);
}

template <class T>
std::vector<T> read_value(const Value& value, Tag<std::vector<T>>) {
    if (!value.raw().is_array()) detail::invalid_type(value.raw(), "a sequence");
    std::vector<T> items;
    items.reserve(value.raw().size());
    for (const auto& element : value.raw()) items.push_back(read_as<T>(value.with(element)));
    return items;
}

// Reads the fields of one record. `keys` lists every key the record knows, in table order; it
// must outlive the reader.
class RecordReader {
public:
    RecordReader(const Value& value, std::string_view record_name, std::span<const std::string_view> keys);

    // Absent: "missing field `key`" (object) or "invalid length" (array).
    template <class T>
    void required(std::string_view key, T& out) {
        const auto found = find(key);
        if (!found) missing(key);
        out = read_as<T>(*found);
    }

    // Absent or null: nullopt. Still counted in the array form's length.
    template <class T>
    void optional(std::string_view key, std::optional<T>& out) {
        const auto found = find(key);
        if (!found && array_form()) missing(key);
        out = found ? read_as<std::optional<T>>(*found) : std::nullopt;
    }

    // Absent: `out` keeps its default, in both forms.
    template <class T>
    void or_default(std::string_view key, T& out) {
        if (const auto found = find(key)) out = read_as<T>(*found);
    }

private:
    std::optional<Value> find(std::string_view key) const;
    bool array_form() const { return value_.raw().is_array(); }
    [[noreturn]] void missing(std::string_view key) const;

    Value value_;
    std::string_view record_name_;
    std::span<const std::string_view> keys_;
};

template <class T>
JsonResult<T> read_json(const Value& value) {
    try {
        return read_as<T>(value);
    } catch (const detail::ReadFailure& failure) {
        return JsonError::because(failure.message);
    }
}

// Parses `text` (one JSON value, nothing but white space after it) and reads it as a T.
template <class T>
JsonResult<T> read_json(std::string_view text) {
    auto document = Document::parse(text);
    if (!document) return document.error();
    return read_json<T>(Value(*document, document->root()));
}

template <class T>
JsonResult<T> read_parsed(const nlohmann::json& value) {
    return read_json<T>(Value(value));
}

}  // namespace pellora::json
