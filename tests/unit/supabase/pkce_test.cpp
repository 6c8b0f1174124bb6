#include "supabase/pkce.hpp"
#include "supabase/supabase_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pellora::supabase {
namespace {

TEST(Pkce, ChallengeOfTheRfc7636Example) {
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAreUniformOverTheAlphabet) {
    std::map<char, int> counts;
    std::set<std::string> distinct;
    for (int i = 0; i < 1000; ++i) {
        std::string verifier = generate_code_verifier();
        ASSERT_EQ(verifier.size(), 64u);
        ASSERT_EQ(code_challenge(verifier).size(), 43u);
        for (char c : verifier) {
            ASSERT_NE(verifier_alphabet.find(c), std::string_view::npos) << c;
            ++counts[c];
        }
        distinct.insert(verifier);
    }
    EXPECT_EQ(distinct.size(), 1000u);
    EXPECT_EQ(counts.size(), 66u);
    // 64000 draws: about 970 each, standard deviation about 31. A modulo-biased draw would give
    // about 1000 for the first 58 characters and 750 for the last 8.
    for (const auto& [c, n] : counts) {
        EXPECT_GT(n, 820) << c;
        EXPECT_LT(n, 1120) << c;
    }
}

TEST(Pkce, AuthorizeUrlHasTheFourParametersInOrder) {
    SupabaseClient client(BackendSettings{"https://accounts.pellora.test", "key"});
    auto authorization = client.generate_pkce_oauth_url("google");
    ASSERT_TRUE(authorization);
    EXPECT_EQ(authorization->code_challenge, code_challenge(authorization->code_verifier));
    EXPECT_EQ(authorization->url,
              "https://accounts.pellora.test/auth/v1/authorize?provider=google&redirect_to=pellora%3A%2F%2Fauth%2Fcallback"
              "&code_challenge=" + authorization->code_challenge + "&code_challenge_method=s256");

    auto odd = client.generate_pkce_oauth_url("my provider&x=~1");
    ASSERT_TRUE(odd);
    EXPECT_THAT(odd->url, ::testing::HasSubstr("?provider=my+provider%26x%3D%7E1&redirect_to="));
}

TEST(Pkce, UnusableBaseUrlIsAnAuthError) {
    SupabaseClient client(BackendSettings{"not a url", "key"});
    auto authorization = client.generate_pkce_oauth_url("google");
    ASSERT_FALSE(authorization);
    EXPECT_THAT(authorization.error().message(), ::testing::StartsWith("Authentication failed: Failed to parse authorize URL: "));
}

}  // namespace
}  // namespace pellora::supabase
