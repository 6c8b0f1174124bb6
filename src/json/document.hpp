#pragma once

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pellora::json {

// A failed read or write; `message` is what callers show or wrap, e.g. "missing field `quic_port`".
// Built only through because(): were it constructible from a string, JsonResult<std::string>
// could not tell a value from an error.
struct JsonError {
    JsonError() = default;
    static JsonError because(std::string message) {
        JsonError error;
        error.message = std::move(message);
        return error;
    }
    std::string message;
    bool operator==(const JsonError&) const = default;
};

struct JsonErrorException : std::exception {
    explicit JsonErrorException(JsonError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.message.c_str(); }
    JsonError error;
};

[[noreturn]] void throw_exception_from_error(const JsonError& error, const boost::source_location& loc);

template <class T>
using JsonResult = boost::system::result<T, JsonError>;

// Parsed JSON text that still knows which object keys occurred more than once. nlohmann's own
// parser silently keeps the last duplicate, which would let `{"theme":1,"theme":"dark"}` through.
// Move-only: the duplicates are recorded against the tree's object storage, which a move keeps
// and a copy would not.
class Document {
public:
    // Objects and arrays nested deeper than this are a parse error: every answer we read is
    // shallow, and a deep tree would overflow the stack in nlohmann's recursive copy and compare.
    static constexpr std::size_t max_depth = 32;

    // The whole text must be one JSON value; anything but white space after it is an error.
    static JsonResult<Document> parse(std::string_view text);
    // An already-parsed value; its duplicates, if it had any, are gone and go unnoticed.
    explicit Document(nlohmann::json root) : root_(std::move(root)) {}

    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    const nlohmann::json& root() const { return root_; }
    // Hands the tree over without copying it; the repeated-key records go with this document.
    nlohmann::json take_root() && { return std::move(root_); }
    // The member `key` of the root object as a document of its own, its repeated keys still known;
    // null when the root is not an object or has no such member. Leaves this document empty.
    Document take_member(std::string_view key) &&;
    // Keys that occurred more than once in `object`, a JSON object inside this document; the
    // value kept for such a key is its first one.
    const std::vector<std::string>& duplicate_keys(const nlohmann::json& object) const;

private:
    friend class DocumentBuilder;
    // Not a default constructor, so that `{}` means an empty JSON value wherever both are accepted.
    struct Empty {};
    explicit Document(Empty) {}

    nlohmann::json root_;
    std::unordered_map<const nlohmann::json::object_t*, std::vector<std::string>> duplicates_;
};

}  // namespace pellora::json
