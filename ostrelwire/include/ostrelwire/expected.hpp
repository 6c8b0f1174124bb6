#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace pellora::ostrelwire {

// Mirrors the I/O error kinds the relay side reports, so both ends speak of failures alike.
enum class ErrorKind {
    InvalidInput,   // the caller's buffer cannot hold what is asked for
    UnexpectedEof,  // the data ends before the structure does
    InvalidData,    // the bytes are there but do not form a valid value
};

struct Error {
    ErrorKind kind;
    std::string_view message;  // always a literal: building an error never allocates

    bool operator==(const Error&) const = default;
};

// A value or an Error; small enough to return from the per-datagram calls.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : state_(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
public:
    Expected() = default;
    Expected(Error error) : error_(error) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace pellora::ostrelwire
