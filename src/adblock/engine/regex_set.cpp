#include "adblock/engine/regex_set.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <string>

namespace pellora::adblock::engine {
namespace {

re2::RE2::Options set_options() {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(true);  // each expression carries its own (?i)
    options.set_max_mem(64 << 20);
    return options;
}

}  // namespace

struct RegexSet::Impl {
    re2::RE2::Set set{set_options(), re2::RE2::UNANCHORED};
};

RegexSet::RegexSet() : impl_(std::make_unique<Impl>()) {}
RegexSet::~RegexSet() = default;

bool RegexSet::add(std::string_view pattern, bool case_sensitive) {
    const std::string text = case_sensitive ? std::string(pattern) : "(?i:" + std::string(pattern) + ")";
    if (impl_->set.Add(text, nullptr) < 0) return false;
    ++count_;
    return true;
}

bool RegexSet::compile() { return impl_->set.Compile(); }

void RegexSet::match(std::string_view text, std::vector<int>& hits) const {
    hits.clear();
    if (count_ == 0) return;
    impl_->set.Match(re2::StringPiece(text.data(), text.size()), &hits);
    std::sort(hits.begin(), hits.end());
}

}  // namespace pellora::adblock::engine
