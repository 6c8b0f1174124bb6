#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace pellora::adblock::proxy {

// The request's type for the filter engine: from "sec-fetch-dest", else "accept", else the
// extension of `path` (the request target without its query).
std::string infer_request_type(const boost::beast::http::fields& headers, std::string_view path);

}  // namespace pellora::adblock::proxy
