#include "adblock/proxy/blocked_response.hpp"

namespace pellora::adblock::proxy {
namespace http = boost::beast::http;

namespace {

Response empty_resource(const char* content_type) {
    Response response{http::status::ok, 11};
    response.set("content-type", content_type);
    response.set("content-length", "0");
    response.set("cache-control", "no-cache");
    return response;
}

}  // namespace

Response build_blocked_response(std::string_view request_type) {
    if (request_type == "image") {
        Response response{http::status::ok, 11};
        response.set("content-type", "image/gif");
        response.set("content-length", "43");
        response.set("cache-control", "no-cache");
        response.body().assign(reinterpret_cast<const char*>(kTransparentGif), sizeof kTransparentGif);
        return response;
    }
    if (request_type == "script") return empty_resource("application/javascript");
    if (request_type == "stylesheet") return empty_resource("text/css");
    Response response{http::status::no_content, 11};
    response.set("cache-control", "no-cache");
    return response;
}

}  // namespace pellora::adblock::proxy
