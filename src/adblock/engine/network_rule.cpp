#include "adblock/engine/network_rule.hpp"

#include "adblock/engine/hashing.hpp"
#include "adblock/engine/request_type.hpp"

#include <algorithm>
#include <array>

namespace pellora::adblock::engine {

namespace {

constexpr bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    if (text.front() == '.' || text.front() == '-' || text.back() == '.' || text.back() == '-') return false;
    if (text.find('.') == std::string_view::npos || text.find("..") != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return is_host_char(to_lower_ascii(c)); });
}

// Options that change a request or a response instead of blocking it, and options we do not
// implement: the whole rule goes, since reading it as a plain block would block too much.
bool is_known_noop(std::string_view option) {
    return !option.empty() && std::all_of(option.begin(), option.end(), [](char c) { return c == '_'; });
}

struct Options {
    std::uint16_t positive_types = 0;
    std::uint16_t negative_types = 0;
    std::uint16_t flags = 0;
    bool badfilter = false;
    std::vector<DomainEntry> domains;
    std::vector<std::uint64_t> entity_labels;
};

bool parse_option(std::string_view option, Options& out) {
    const bool negated = !option.empty() && option.front() == '~';
    const std::string_view name = negated ? option.substr(1) : option;
    RequestType type{};
    if (request_type_from_option(name, type)) {
        (negated ? out.negative_types : out.positive_types) |= type_bit(type);
        return true;
    }
    if (negated) {
        if (name == "third-party" || name == "3p") return out.flags |= rule_flag::kFirstParty, true;
        if (name == "first-party" || name == "1p") return out.flags |= rule_flag::kThirdParty, true;
        return false;
    }
    if (name == "third-party" || name == "3p") return out.flags |= rule_flag::kThirdParty, true;
    if (name == "first-party" || name == "1p") return out.flags |= rule_flag::kFirstParty, true;
    if (name == "important") return out.flags |= rule_flag::kImportant, true;
    if (name == "match-case") return out.flags |= rule_flag::kMatchCase, true;
    if (name == "badfilter") return out.badfilter = true, true;
    if (name == "all") return out.positive_types |= kAnyRequestType | type_bit(RequestType::Popup), true;
    if (name == "generichide" || name == "ghide") return out.flags |= rule_flag::kGenericHide, true;
    if (name == "elemhide" || name == "ehide") return out.flags |= rule_flag::kElemHide, true;
    if (name == "specifichide" || name == "shide") return out.flags |= rule_flag::kSpecificHide, true;
    if (name == "redirect" || name.starts_with("redirect=")) return true;  // blocks like a plain rule
    if (name.starts_with("domain=") || name.starts_with("from=")) {
        const std::string_view list = name.substr(name.find('=') + 1);
        return parse_domain_list(list, '|', out.domains, &out.entity_labels);
    }
    return is_known_noop(name);
}

bool is_option_name(std::string_view option) {
    if (!option.empty() && option.front() == '~') option.remove_prefix(1);
    const std::string_view name = option.substr(0, option.find('='));
    if (name.empty()) return false;
    for (char c : name) {
        const char l = to_lower_ascii(c);
        if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_')) return false;
    }
    return true;
}

// "script", "~third-party", "domain=a.com|b.com": what an option list is made of.
bool looks_like_options(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view option = text.substr(start, end - start);
        if (!option.empty() && option.front() == '~') option.remove_prefix(1);
        const std::string_view name = option.substr(0, option.find('='));
        if (name.empty()) return false;
        for (char c : name) {
            const char l = to_lower_ascii(c);
            if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_')) return false;
        }
        start = end + 1;
    }
    return true;
}

// Where the options begin. For a /regex/ rule that is the first "/$" followed by something that
// reads as options, since option values (header=..., removeparam=/.../) may hold '$' and '/' of
// their own; otherwise the last '$', unless what follows it does not read as options (a regex
// ending in "$/").
std::size_t options_separator(std::string_view rule) {
    if (rule.size() > 2 && rule.front() == '/') {
        // Only the first option is judged here: later values (header=via:/, 1\.1 x$/) may hold commas.
        for (std::size_t p = rule.find("/$", 1); p != std::string_view::npos; p = rule.find("/$", p + 1)) {
            const std::string_view rest = rule.substr(p + 2);
            if (is_option_name(rest.substr(0, rest.find(',')))) return p + 1;
        }
    }
    const std::size_t dollar = rule.rfind('$');
    if (dollar == std::string_view::npos) return dollar;
    if (rule.front() == '/' && rule.back() == '/' && !looks_like_options(rule.substr(dollar + 1))) {
        return std::string_view::npos;
    }
    return dollar;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool is_host_only_pattern(std::string_view pattern) {
    if (pattern.size() < 2 || pattern.back() != '^') return false;
    const std::string_view host = pattern.substr(0, pattern.size() - 1);
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

}  // namespace

bool parse_domain_list(std::string_view list, char separator, std::vector<DomainEntry>& out,
                       std::vector<std::uint64_t>* entity_labels) {
    for (std::string_view entry : split(list, separator)) {
        DomainEntry parsed;
        if (!entry.empty() && entry.front() == '~') {
            parsed.exclude = true;
            entry.remove_prefix(1);
        }
        if (entry.empty() || entry.front() == '/') return false;  // regex hosts are not supported
        std::string host = lower_copy(entry);
        if (host.size() > 2 && host.ends_with(".*")) {
            host.resize(host.size() - 2);
            parsed.entity = true;
            parsed.hash = entity_hash(host);
            const std::size_t dot = host.rfind('.');
            parsed.dotted = dot != std::string::npos;
            if (entity_labels != nullptr && !parsed.exclude) {
                entity_labels->push_back(entity_hash(dot == std::string::npos ? host : host.substr(dot + 1)));
            }
        } else {
            parsed.hash = hash_text(host);
        }
        if (!std::all_of(host.begin(), host.end(), [](char c) { return is_host_char(c) || static_cast<unsigned char>(c) >= 0x80; })) {
            return false;
        }
        parsed.length = static_cast<std::uint16_t>(host.size());
        out.push_back(parsed);
    }
    return true;
}

std::optional<ParsedNetworkRule> parse_network_rule(std::string_view line) {
    ParsedNetworkRule rule;
    rule.text = line;
    std::string_view body = line;
    if (body.starts_with("@@")) {
        rule.flags |= rule_flag::kException;
        body.remove_prefix(2);
    }

    if (!(rule.flags & rule_flag::kException) && is_host_name(body)) {
        rule.pattern = lower_copy(body) + "^";
        rule.flags |= rule_flag::kHostAnchor | rule_flag::kHostOnly;
        rule.types = kAnyRequestType;
        return rule;
    }

    Options options;
    const std::size_t separator = options_separator(body);
    std::string_view pattern = body.substr(0, separator);
    if (separator != std::string_view::npos) {
        for (std::string_view option : split(body.substr(separator + 1), ',')) {
            if (option.empty()) continue;
            if (!parse_option(lower_copy(option), options)) return std::nullopt;
        }
    }
    rule.flags |= options.flags;
    rule.badfilter = options.badfilter;
    rule.domains = std::move(options.domains);
    rule.entity_labels = std::move(options.entity_labels);
    if (std::any_of(rule.domains.begin(), rule.domains.end(), [](const DomainEntry& e) { return e.entity; })) {
        rule.flags |= rule_flag::kEntityDomains;
    }
    std::sort(rule.domains.begin(), rule.domains.end(),
              [](const DomainEntry& a, const DomainEntry& b) { return a.hash < b.hash; });

    std::uint16_t types = options.positive_types != 0 ? options.positive_types : kAnyRequestType;
    types &= static_cast<std::uint16_t>(~options.negative_types);
    rule.types = types;
    if ((types & kAnyRequestType) == 0) return std::nullopt;  // popup-only, or every type negated

    const bool hide_exception = (rule.flags & rule_flag::kHideExceptions) != 0;
    if (hide_exception && !(rule.flags & rule_flag::kException)) return std::nullopt;

    if (pattern.size() > 2 && pattern.front() == '/' && pattern.back() == '/') {
        rule.flags |= rule_flag::kRegex;
        rule.pattern = std::string(pattern.substr(1, pattern.size() - 2));
        return rule;
    }

    if (pattern.starts_with("||")) {
        rule.flags |= rule_flag::kHostAnchor;
        pattern.remove_prefix(2);
    } else if (pattern.starts_with("|")) {
        rule.flags |= rule_flag::kLeftAnchor;
        pattern.remove_prefix(1);
    }
    if (pattern.ends_with("|")) {
        rule.flags |= rule_flag::kRightAnchor;
        pattern.remove_suffix(1);
    }
    // Stars at the free ends add nothing; removing them lets a plain substring search run.
    while (!(rule.flags & (rule_flag::kHostAnchor | rule_flag::kLeftAnchor)) && pattern.starts_with("*")) {
        pattern.remove_prefix(1);
    }
    while (!(rule.flags & rule_flag::kRightAnchor) && pattern.ends_with("*")) pattern.remove_suffix(1);
    if (pattern.starts_with("*") && (rule.flags & rule_flag::kLeftAnchor)) {
        rule.flags &= static_cast<std::uint16_t>(~rule_flag::kLeftAnchor);
        while (pattern.starts_with("*")) pattern.remove_prefix(1);
    }

    rule.pattern = (rule.flags & rule_flag::kMatchCase) ? std::string(pattern) : lower_copy(pattern);
    if ((rule.flags & rule_flag::kHostAnchor) && !(rule.flags & rule_flag::kRightAnchor) &&
        is_host_only_pattern(rule.pattern)) {
        rule.flags |= rule_flag::kHostOnly;
    }
    return rule;
}

std::string semantic_key(const ParsedNetworkRule& rule) {
    std::string key = rule.pattern;
    key += '\x01';
    key += std::to_string(rule.flags);
    key += ',';
    key += std::to_string(rule.types);
    for (const DomainEntry& entry : rule.domains) {
        key += ',';
        key += std::to_string(entry.hash);
        key += entry.exclude ? '~' : '+';
        key += entry.entity ? '*' : '.';
    }
    return key;
}

}  // namespace pellora::adblock::engine
