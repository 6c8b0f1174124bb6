#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::adblock::engine {

namespace rule_flag {
inline constexpr std::uint16_t kException = 1u << 0;
inline constexpr std::uint16_t kImportant = 1u << 1;
inline constexpr std::uint16_t kMatchCase = 1u << 2;
inline constexpr std::uint16_t kThirdParty = 1u << 3;
inline constexpr std::uint16_t kFirstParty = 1u << 4;
inline constexpr std::uint16_t kLeftAnchor = 1u << 5;   // |pattern
inline constexpr std::uint16_t kRightAnchor = 1u << 6;  // pattern|
inline constexpr std::uint16_t kHostAnchor = 1u << 7;   // ||pattern
inline constexpr std::uint16_t kRegex = 1u << 8;        // /pattern/
inline constexpr std::uint16_t kHostOnly = 1u << 9;     // ||host^ : decided by the host table alone
inline constexpr std::uint16_t kGenericHide = 1u << 10;
inline constexpr std::uint16_t kElemHide = 1u << 11;
inline constexpr std::uint16_t kSpecificHide = 1u << 12;
inline constexpr std::uint16_t kHideExceptions = kGenericHide | kElemHide | kSpecificHide;
inline constexpr std::uint16_t kEntityDomains = 1u << 13;  // the domain list names an entity ("site.*")
// Set by the engine on its compiled rules only:
inline constexpr std::uint16_t kPlainPattern = 1u << 14;  // no anchor, '*' or '^': a substring search
inline constexpr std::uint16_t kDottedEntity = 1u << 15;  // one of the entities has more than one label
}  // namespace rule_flag

// One entry of a `$domain=` list or of a cosmetic rule's host list.
struct DomainEntry {
    std::uint64_t hash = 0;  // of the host, or entity_hash of "name" for "name.*"
    std::uint16_t length = 0;
    bool exclude = false;
    bool entity = false;
    bool dotted = false;  // an entity name of more than one label ("a.b.*")
};

struct ParsedNetworkRule {
    std::string_view text;  // the whole line, as the rule's name in match results
    std::string pattern;    // anchors stripped; lower-case unless $match-case
    std::vector<DomainEntry> domains;
    std::vector<std::uint64_t> entity_labels;  // entity_hash of the last label of each included entity
    std::uint16_t types = 0;
    std::uint16_t flags = 0;
    bool badfilter = false;
};

// Parses one line that is not a comment and not a cosmetic rule. Returns nothing for a rule that
// is dropped: unknown or modifying options, popup-only rules, unsupported syntax.
std::optional<ParsedNetworkRule> parse_network_rule(std::string_view line);

// What a rule means, independent of how its options are spelled or ordered: a `$badfilter` rule
// cancels every rule with its own key ("$3p" and "$third-party" alike).
std::string semantic_key(const ParsedNetworkRule& rule);

// Parses "a.com|~b.a.com|google.*" (separator '|') or "a.com,~b.com" (separator ',').
bool parse_domain_list(std::string_view list, char separator, std::vector<DomainEntry>& out,
                       std::vector<std::uint64_t>* entity_labels = nullptr);

}  // namespace pellora::adblock::engine
