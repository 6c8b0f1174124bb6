#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace pellora::adblock::engine {

// Many regular expressions matched in one pass over a text: the cost stays linear in the text
// however many expressions there are.
class RegexSet {
public:
    RegexSet();
    ~RegexSet();
    RegexSet(const RegexSet&) = delete;
    RegexSet& operator=(const RegexSet&) = delete;

    // False when the expression does not compile; it is then not part of the set.
    bool add(std::string_view pattern, bool case_sensitive);
    // False when the set does not fit its memory budget.
    bool compile();
    // Positions (in order of adding) of the expressions that match somewhere in `text`.
    void match(std::string_view text, std::vector<int>& hits) const;
    std::size_t size() const { return count_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::size_t count_ = 0;
};

}  // namespace pellora::adblock::engine
