#pragma once

#include <string>
#include <string_view>
#include <vector>

// What can be known about a URL regex without running it, so that most URLs never reach RE2.
// Every answer is conservative: it may say less than is true, never more.
namespace pellora::adblock::engine {

bool has_top_level_alternation(std::string_view regex);

// Literal runs that every match contains as whole URL tokens: the top level of a regex without
// alternation, each run bounded by literal separators or anchors.
std::vector<std::string_view> regex_token_runs(std::string_view regex);

// The literal text an anchored regex ("^https:\/\/ads\.") must start with; empty when unknown.
std::string regex_literal_prefix(std::string_view regex, bool match_case);

// The longest literal text (three characters or more) that every match contains, taken from the
// regex's top level; empty when there is none.
std::string regex_required_literal(std::string_view regex, bool match_case);

}  // namespace pellora::adblock::engine
