#include "http/reason_phrase.hpp"

#include <gtest/gtest.h>

namespace pellora::http {
namespace {

TEST(StatusText, NumberAndStandardPhrase) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {413, "413 Content Too Large"},
        {422, "422 Unprocessable Content"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {299, "299"},
        {999, "999"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace pellora::http
