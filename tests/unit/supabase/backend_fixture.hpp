#pragma once

#include "fake_backend.hpp"
#include "runtime/runtime.hpp"
#include "supabase/supabase_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace pellora::supabase::testing {

using namespace std::chrono_literals;

inline supabase::BackendSettings settings_for(const fake::FakeBackend& backend,
                                              std::chrono::milliseconds timeout = 5s) {
    return {backend.base_url(), backend.api_key(), backend.ca_pem(), timeout, timeout};
}

// Names of the headers this client sets itself, in the order they went out.
inline std::vector<std::string> our_headers(const fake::FakeRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "apikey" || lower == "authorization" || lower == "content-type" || lower == "prefer") {
            names.push_back(name);
        }
    }
    return names;
}

class BackendTest : public ::testing::Test {
protected:
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    fake::FakeRequest only_request() {
        auto seen = backend.requests();
        EXPECT_EQ(seen.size(), 1u);
        return seen.empty() ? fake::FakeRequest{} : seen.back();
    }

    runtime::Runtime runtime{2};
    fake::FakeBackend backend;
    SupabaseClient client{settings_for(backend)};
};

}  // namespace pellora::supabase::testing
