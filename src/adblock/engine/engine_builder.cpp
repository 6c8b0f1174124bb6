#include "adblock/engine/cosmetic_rule.hpp"
#include "adblock/engine/filter_engine.hpp"
#include "adblock/engine/hashing.hpp"
#include "adblock/engine/regex_analysis.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace pellora::adblock::engine {

namespace {

std::string_view trim(std::string_view line) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t begin = line.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    return line.substr(begin, line.find_last_not_of(kSpace) - begin + 1);
}

bool is_comment(std::string_view line) {
    return line.empty() || line.front() == '!' || line.front() == '[' ||
           (line.front() == '#' && line.size() > 1 && line[1] == ' ');
}

// Tokens that occur in nearly every URL: a rule filed under one would be tried for every request.
bool is_common_token(std::string_view token) {
    constexpr std::array<std::string_view, 14> kCommon = {"http", "https", "www", "com", "js", "net", "org",
                                                          "html", "php", "css", "static", "cdn", "img", "png"};
    return std::find(kCommon.begin(), kCommon.end(), token) != kCommon.end();
}

// Characters by how often they occur in crawled URLs, most frequent first; those not listed are rarer
// still. A substring search starts from the pattern's rarest character.
std::uint8_t rarest_offset(std::string_view pattern) {
    constexpr std::string_view kByFrequency = "tesac/oi2d.pnrm0l1=%h3f&buwg4567j98_yvk:x-zq";
    std::size_t best = 0;
    std::size_t best_rank = 0;
    for (std::size_t i = 0; i < pattern.size() && i <= 0xff; ++i) {
        const std::size_t found = kByFrequency.find(pattern[i]);
        const std::size_t rank = found == std::string_view::npos ? kByFrequency.size() : found;
        if (i == 0 || rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return static_cast<std::uint8_t>(best);
}

struct Candidate {
    std::uint64_t hash;
    bool common;
};

// Tokens of a pattern that are whole tokens of every URL the pattern matches: bounded on both
// sides by a non-token character, or by an anchor.
void pattern_tokens(std::string_view pattern, std::uint16_t flags, std::vector<Candidate>& out) {
    const bool start_bounded = flags & (rule_flag::kHostAnchor | rule_flag::kLeftAnchor);
    const bool end_bounded = flags & rule_flag::kRightAnchor;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (!is_token_char(static_cast<unsigned char>(pattern[i]))) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < pattern.size() && is_token_char(static_cast<unsigned char>(pattern[i]))) ++i;
        const bool left_ok = begin == 0 ? start_bounded : pattern[begin - 1] != '*';
        const bool right_ok = i == pattern.size() ? end_bounded : pattern[i] != '*';
        if (!left_ok || !right_ok) continue;
        std::uint64_t h = kHashSeed;
        for (std::size_t k = begin; k < i; ++k) h = hash_step(h, static_cast<unsigned char>(to_lower_ascii(pattern[k])));
        out.push_back({h, is_common_token(pattern.substr(begin, i - begin))});
    }
}

}  // namespace

class EngineBuilder {
public:
    EngineBuilder(FilterEngine& engine, std::string_view source) : engine_(engine), source_(source) {}

    void build(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lines) {
        std::vector<ParsedNetworkRule> network;
        std::unordered_set<std::string> cancelled;
        std::vector<ParsedCosmeticRule> cosmetic;
        network.reserve(lines.size());
        for (const auto& [offset, length] : lines) {
            const std::string_view line = trim(source_.substr(offset, length));
            if (is_comment(line)) continue;
            const std::size_t marker = find_cosmetic_marker(line);
            if (marker != std::string_view::npos) {
                if (auto rule = parse_cosmetic_rule(line, marker)) {
                    cosmetic.push_back(std::move(*rule));
                } else {
                    ++engine_.statistics_.dropped_lines;
                    if (line.size() - marker > kMaxSelectorBytes) ++engine_.statistics_.oversized_selectors;
                }
                continue;
            }
            auto rule = parse_network_rule(line);
            if (!rule) {
                ++engine_.statistics_.dropped_lines;
            } else if (rule->badfilter) {
                cancelled.insert(semantic_key(*rule));
            } else {
                network.push_back(std::move(*rule));
            }
        }
        if (!cancelled.empty()) {
            std::erase_if(network, [&](const ParsedNetworkRule& rule) { return cancelled.contains(semantic_key(rule)); });
        }
        add_network(network);
        add_cosmetic(cosmetic);
    }

private:
    struct PendingIndex {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> hosts;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> tokens;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> sources;
        std::vector<std::uint32_t> fallback;

        FilterEngine::Index finish() {
            FilterEngine::Index index;
            index.hosts = FlatIndex(std::move(hosts));
            index.tokens = FlatIndex(std::move(tokens));
            index.sources = FlatIndex(std::move(sources));
            index.fallback = std::move(fallback);
            index.fallback.shrink_to_fit();
            return index;
        }
    };

    // Only what a match can return is kept: rule texts, selectors and the patterns that are not
    // already a piece of their rule's text.
    std::uint32_t keep(std::string_view text) {
        const auto offset = static_cast<std::uint32_t>(engine_.text_.size());
        engine_.text_ += text;
        return offset;
    }

    // A list of many token-less regexes would otherwise cost one full URL scan per regex per request.
    void gather_fallback_regexes(FilterEngine::Index& index) {
        auto set = std::make_unique<RegexSet>();
        std::vector<std::uint32_t> in_set;
        std::vector<std::uint32_t> rest;
        for (std::uint32_t id : index.fallback) {
            const FilterEngine::Rule& rule = engine_.rules_[id];
            const bool regex = rule.regex != FilterEngine::kNoRegex;
            if (regex && set->add(engine_.regexes_[rule.regex]->pattern(),
                                  (rule.flags & rule_flag::kMatchCase) != 0)) {
                in_set.push_back(id);
            } else {
                rest.push_back(id);
            }
        }
        if (in_set.empty() || !set->compile()) return;
        index.fallback = std::move(rest);
        index.fallback_regexes = std::move(set);
        index.fallback_regex_rules = std::move(in_set);
    }

    // Every host list is searched by hash (lower_bound), whatever order its rule named the hosts in.
    std::uint32_t add_domains(const std::vector<DomainEntry>& entries, bool& include) {
        const auto begin = static_cast<std::uint32_t>(engine_.domains_.size());
        engine_.domains_.insert(engine_.domains_.end(), entries.begin(), entries.end());
        std::sort(engine_.domains_.begin() + begin, engine_.domains_.end(),
                  [](const DomainEntry& a, const DomainEntry& b) { return a.hash < b.hash; });
        include = std::any_of(entries.begin(), entries.end(), [](const DomainEntry& e) { return !e.exclude; });
        return begin;
    }

    void add_network(std::vector<ParsedNetworkRule>& parsed) {
        // Token frequency over all rules: each rule is filed under its rarest usable token.
        std::vector<std::vector<Candidate>> candidates(parsed.size());
        std::unordered_map<std::uint64_t, std::uint32_t> frequency;
        frequency.reserve(parsed.size() * 2);
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            const ParsedNetworkRule& rule = parsed[i];
            if (rule.flags & rule_flag::kHostOnly) continue;
            if (rule.flags & rule_flag::kRegex) {
                for (std::string_view run : regex_token_runs(rule.pattern)) {
                    std::uint64_t h = kHashSeed;
                    for (char c : run) h = hash_step(h, static_cast<unsigned char>(to_lower_ascii(c)));
                    candidates[i].push_back({h, is_common_token(run)});
                }
            } else {
                pattern_tokens(rule.pattern, rule.flags, candidates[i]);
            }
            for (const Candidate& c : candidates[i]) ++frequency[c.hash];
        }

        engine_.rules_.reserve(parsed.size());
        PendingIndex important, blocking, exceptions, hide_exceptions;
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            ParsedNetworkRule& source = parsed[i];
            if (source.text.size() > FilterEngine::kMaxField || source.domains.size() > FilterEngine::kMaxField) {
                ++engine_.statistics_.dropped_lines;
                continue;
            }
            FilterEngine::Rule rule;
            rule.text_begin = keep(source.text);
            rule.text_length = static_cast<std::uint16_t>(source.text.size());
            const std::size_t inside = source.pattern.empty() ? 0 : source.text.find(source.pattern);
            rule.pattern_begin = inside != std::string_view::npos ? rule.text_begin + static_cast<std::uint32_t>(inside)
                                                                  : keep(source.pattern);
            rule.pattern_length = static_cast<std::uint16_t>(source.pattern.size());
            rule.domains_begin = add_domains(source.domains, rule.domains_include);
            rule.domains_length = static_cast<std::uint16_t>(source.domains.size());
            rule.types = source.types;
            rule.flags = source.flags;
            constexpr std::uint16_t kPositional = rule_flag::kRegex | rule_flag::kHostAnchor | rule_flag::kLeftAnchor |
                                                  rule_flag::kRightAnchor;
            if (!(rule.flags & kPositional) && source.pattern.find_first_of("*^") == std::string::npos) {
                rule.flags |= rule_flag::kPlainPattern;
                rule.search_offset = rarest_offset(source.pattern);
            }
            if (std::any_of(source.domains.begin(), source.domains.end(),
                            [](const DomainEntry& e) { return e.entity && e.dotted; })) {
                rule.flags |= rule_flag::kDottedEntity;
            }
            for (const Candidate& c : candidates[i]) rule.token_mask |= token_bit(c.hash);
            if (source.flags & rule_flag::kRegex) {
                re2::RE2::Options options;
                options.set_log_errors(false);
                options.set_case_sensitive((source.flags & rule_flag::kMatchCase) != 0);
                // URL regexes are small; the default budget would let each grow an 8 MB cache.
                options.set_max_mem(2 << 20);
                auto regex = std::make_unique<re2::RE2>(source.pattern, options);
                if (!regex->ok() || engine_.regexes_.size() >= FilterEngine::kNoRegex) {
                    ++engine_.statistics_.dropped_lines;
                    continue;
                }
                rule.regex = static_cast<std::uint16_t>(engine_.regexes_.size());
                engine_.regexes_.push_back(std::move(regex));
                const bool match_case = (source.flags & rule_flag::kMatchCase) != 0;
                engine_.regex_prefixes_.push_back(regex_literal_prefix(source.pattern, match_case));
                engine_.regex_literals_.push_back(regex_required_literal(source.pattern, match_case));
            }
            const auto id = static_cast<std::uint32_t>(engine_.rules_.size());
            engine_.rules_.push_back(rule);

            PendingIndex& index = (source.flags & rule_flag::kHideExceptions) ? hide_exceptions
                                  : (source.flags & rule_flag::kException)    ? exceptions
                                  : (source.flags & rule_flag::kImportant)    ? important
                                                                              : blocking;
            if (source.flags & rule_flag::kHostOnly) {
                index.hosts.emplace_back(hash_text(std::string_view(source.pattern).substr(0, source.pattern.size() - 1)), id);
                ++engine_.statistics_.host_rules;
                continue;
            }
            const Candidate* best = nullptr;
            std::uint64_t best_score = ~0ull;
            for (const Candidate& c : candidates[i]) {
                const std::uint64_t score = frequency[c.hash] + (c.common ? 1'000'000ull : 0ull);
                if (score < best_score) {
                    best_score = score;
                    best = &c;
                }
            }
            if (best != nullptr) {
                index.tokens.emplace_back(best->hash, id);
            } else if (rule.domains_include) {
                // Only requests from one of the named sites can match: file the rule under them.
                for (const DomainEntry& entry : source.domains) {
                    if (!entry.exclude && !entry.entity) index.sources.emplace_back(entry.hash, id);
                }
                for (std::uint64_t label : source.entity_labels) index.sources.emplace_back(label, id);
            } else {
                index.fallback.push_back(id);
                ++engine_.statistics_.fallback_rules;
            }
        }
        engine_.statistics_.network_rules = engine_.rules_.size();
        engine_.important_ = important.finish();
        engine_.blocking_ = blocking.finish();
        engine_.exceptions_ = exceptions.finish();
        engine_.hide_exceptions_ = hide_exceptions.finish();
        for (FilterEngine::Index* index : {&engine_.important_, &engine_.blocking_, &engine_.exceptions_}) {
            gather_fallback_regexes(*index);
        }
        engine_.rules_.shrink_to_fit();
    }

    void add_cosmetic(const std::vector<ParsedCosmeticRule>& parsed) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> specific;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> specific_exceptions;
        std::unordered_set<std::uint64_t> generic_seen;
        engine_.cosmetics_.reserve(parsed.size());
        for (const ParsedCosmeticRule& source : parsed) {
            if (source.domains.size() > FilterEngine::kMaxField) {
                ++engine_.statistics_.dropped_lines;
                continue;
            }
            FilterEngine::CosmeticRule rule;
            rule.selector_begin = keep(source.selector);
            rule.selector_length = static_cast<std::uint32_t>(source.selector.size());
            rule.selector_hash = hash_text(source.selector);
            rule.domains_begin = add_domains(source.domains, rule.domains_include);
            rule.domains_length = static_cast<std::uint16_t>(source.domains.size());
            const auto id = static_cast<std::uint32_t>(engine_.cosmetics_.size());

            if (source.exception) {
                if (!rule.domains_include) {
                    engine_.generic_exceptions_.push_back(rule.selector_hash);
                } else {
                    for (const DomainEntry& entry : source.domains) {
                        if (!entry.exclude) specific_exceptions.emplace_back(entry.hash, id);
                    }
                }
            } else if (rule.domains_include) {
                for (const DomainEntry& entry : source.domains) {
                    if (!entry.exclude) specific.emplace_back(entry.hash, id);
                }
            } else if (!is_simple_selector(source.selector) && (rule.domains_length > 0 || generic_seen.insert(rule.selector_hash).second)) {
                engine_.generic_selectors_.push_back(id);
            }
            engine_.cosmetics_.push_back(rule);
        }
        engine_.statistics_.cosmetic_rules = engine_.cosmetics_.size();
        std::sort(engine_.generic_exceptions_.begin(), engine_.generic_exceptions_.end());
        engine_.specific_selectors_ = FlatIndex(std::move(specific));
        engine_.specific_exceptions_ = FlatIndex(std::move(specific_exceptions));
        engine_.domains_.shrink_to_fit();
        engine_.generic_selectors_.shrink_to_fit();
        engine_.text_.shrink_to_fit();
    }

    FilterEngine& engine_;
    std::string_view source_;
};

void FilterSet::add_filter(std::string_view line) {
    lines_.emplace_back(static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(line.size()));
    text_ += line;
}

void FilterSet::add_filters(std::string_view text) {
    text_.reserve(text_.size() + text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_filter(line);
        start = end + 1;
    }
}

FilterEngine FilterSet::compile() && {
    FilterEngine engine;
    EngineBuilder(engine, text_).build(lines_);
    text_.clear();
    text_.shrink_to_fit();
    lines_.clear();
    return engine;
}

}  // namespace pellora::adblock::engine
