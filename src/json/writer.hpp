#pragma once

#include "json/document.hpp"
#include "json/uuid.hpp"

#include <cmath>
#include <optional>
#include <string>

// Writing: records build an ordered_json so their keys come out in table order.
namespace pellora::json {

using OrderedJson = nlohmann::ordered_json;

// Non-finite numbers have no JSON form; they are written as null.
inline OrderedJson finite_or_null(double value) {
    return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr);
}

// Results and event payloads: no white space at all.
JsonResult<std::string> to_compact_text(const OrderedJson& value);
// Files: two blanks per level, one key or element per line, no newline at the end.
JsonResult<std::string> to_indented_text(const OrderedJson& value);

template <class T>
JsonResult<std::string> write_compact(const T& value) {
    return to_compact_text(OrderedJson(value));
}

template <class T>
JsonResult<std::string> write_indented(const T& value) {
    return to_indented_text(OrderedJson(value));
}

}  // namespace pellora::json

namespace nlohmann {

// Without this, a uuid's begin()/end() would make it an array of sixteen bytes.
template <>
struct adl_serializer<boost::uuids::uuid> {
    template <class BasicJson>
    static void to_json(BasicJson& json, const boost::uuids::uuid& uuid) {
        json = pellora::json::format_uuid(uuid);
    }
};

// An absent optional is written as null, never left out.
template <class T>
struct adl_serializer<std::optional<T>> {
    template <class BasicJson>
    static void to_json(BasicJson& json, const std::optional<T>& value) {
        if (value) {
            json = *value;
        } else {
            json = nullptr;
        }
    }
};

}  // namespace nlohmann
