#pragma once

#include <string>
#include <string_view>

namespace pellora::http {

// The standard reason phrase of an HTTP status, empty for a code without one.
std::string_view reason_phrase(int status);

// "400 Bad Request"; a code without a phrase is written as its number alone.
std::string status_text(int status);

}  // namespace pellora::http
