#include "adblock/proxy/page_injection.hpp"

#include "adblock/engine/cosmetic_rule.hpp"

#include <algorithm>
#include <iterator>

namespace pellora::adblock::proxy {
namespace {

constexpr std::string_view kShield = R"JS((function () {
  'use strict';
  var Native = window.RTCPeerConnection || window.webkitRTCPeerConnection;
  if (!Native) return;
  function urlsOf(server) {
    if (Array.isArray(server.urls)) return server.urls;
    if (server.urls) return [server.urls];
    if (server.url) return [server.url];
    return [];
  }
  function isStun(server) {
    return urlsOf(server).some(function (url) {
      return typeof url === 'string' && url.indexOf('stun:') === 0;
    });
  }
  function Shielded(configuration, constraints) {
    if (configuration && configuration.iceServers) {
      configuration.iceServers = configuration.iceServers.filter(function (server) { return !isStun(server); });
    }
    return new Native(configuration, constraints);
  }
  Shielded.prototype = Native.prototype;
  Shielded.generateCertificate = Native.generateCertificate;
  Object.defineProperty(window, 'RTCPeerConnection', { value: Shielded, writable: false, configurable: false });
  if (window.webkitRTCPeerConnection) {
    Object.defineProperty(window, 'webkitRTCPeerConnection', { value: Shielded, writable: false, configurable: false });
  }
})();)JS";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view kHideDeclaration = " { display: none !important; }\n";

// Safe selectors in order, while the rules written stay within kMaxStyleBlockBytes.
template <class Write>
std::size_t for_each_hiding_rule(const engine::CosmeticResult& cosmetic, Write write) {
    std::size_t bytes = 0;
    std::size_t left_out = 0;
    for (const std::string& selector : cosmetic.hide_selectors) {
        if (!engine::is_safe_selector(selector)) continue;
        const std::size_t rule_bytes = selector.size() + kHideDeclaration.size();
        if (bytes + rule_bytes > kMaxStyleBlockBytes) {
            ++left_out;
            continue;
        }
        bytes += rule_bytes;
        write(selector);
    }
    return left_out;
}

std::string css_text(const engine::CosmeticResult& cosmetic) {
    std::string css;
    for_each_hiding_rule(cosmetic, [&](const std::string& selector) {
        css += selector;
        css += kHideDeclaration;
    });
    for (const auto& [selector, declarations] : cosmetic.style_rules) {
        css += selector;
        css += " { ";
        for (std::size_t i = 0; i < declarations.size(); ++i) css += (i > 0 ? "; " : "") + declarations[i];
        css += " !important; }\n";
    }
    return css;
}

// A left-to-right reader of the tokens a browser sees at the start of a document. Only what moves
// the insertion points is told apart: comments, doctype-like markup, start and end tags (with their
// lower-cased names) and text.
class DocumentReader {
public:
    enum class Kind { Text, Comment, Markup, StartTag, EndTag, Unterminated, End };
    struct Token {
        Kind kind = Kind::End;
        std::size_t begin = 0;
        std::string name;  // tags only
    };

    DocumentReader(std::string_view html, std::size_t at) : html_(html), at_(at) {}

    Token next() {
        Token token{Kind::End, at_, {}};
        if (at_ >= html_.size()) return token;
        if (html_[at_] != '<') {
            at_ = std::min(html_.find('<', at_ + 1), html_.size());
            token.kind = Kind::Text;
            return token;
        }
        const std::string_view rest = html_.substr(at_);
        if (rest.starts_with("<!--")) {
            token.kind = Kind::Comment;
            at_ = comment_end(at_ + 4);
        } else if (rest.starts_with("<!") || rest.starts_with("<?") ||
                   (rest.starts_with("</") && (rest.size() < 3 || !is_ascii_letter(rest[2])))) {
            // A doctype, or markup a browser reads as a comment that the next '>' ends.
            token.kind = Kind::Markup;
            at_ = std::min(html_.find('>', at_ + 1), html_.size() - 1) + 1;
        } else if (rest.size() > 1 && (is_ascii_letter(rest[1]) || rest[1] == '/')) {
            token.kind = rest[1] == '/' ? Kind::EndTag : Kind::StartTag;
            std::size_t name_at = at_ + (rest[1] == '/' ? 2 : 1);
            std::size_t name_end = name_at;
            while (name_end < html_.size() && !is_html_space(html_[name_end]) && html_[name_end] != '/' &&
                   html_[name_end] != '>') {
                token.name += lower(html_[name_end++]);
            }
            const std::optional<std::size_t> end = tag_end(name_end);
            if (!end) token.kind = Kind::Unterminated;
            at_ = end.value_or(html_.size());
        } else {
            at_ = std::min(html_.find('<', at_ + 1), html_.size());
            token.kind = Kind::Text;
        }
        return token;
    }

    // Past the content of a raw-text element whose start tag was just read: up to its end tag,
    // which the content cannot hide, whatever it holds.
    void skip_raw_text(std::string_view name) {
        if (name == "plaintext") {
            at_ = html_.size();
            return;
        }
        const std::string closing = "</" + std::string(name);
        for (std::size_t from = at_;;) {
            const std::optional<std::size_t> found = find_case_insensitive(html_.substr(from), closing);
            if (!found) {
                at_ = html_.size();
                return;
            }
            const std::size_t after = from + *found + closing.size();
            if (after >= html_.size() || is_html_space(html_[after]) || html_[after] == '/' || html_[after] == '>') {
                at_ = from + *found;
                return;
            }
            from = after;
        }
    }

    std::size_t position() const { return at_; }

private:
    // "<!-->" and "<!--->" end at once; otherwise "-->" or "--!>" ends it, else the document does.
    std::size_t comment_end(std::size_t body) const {
        const std::string_view rest = html_.substr(body);
        if (rest.starts_with(">")) return body + 1;
        if (rest.starts_with("->")) return body + 2;
        const std::size_t plain = rest.find("-->");
        const std::size_t bang = rest.find("--!>");
        if (plain == std::string_view::npos && bang == std::string_view::npos) return html_.size();
        return plain <= bang ? body + plain + 3 : body + bang + 4;
    }

    // Past the '>' that ends a tag whose attributes start at `at`: a '>' inside a quoted attribute
    // value does not end it. None when the document ends first.
    std::optional<std::size_t> tag_end(std::size_t at) const {
        bool after_equals = false;
        while (at < html_.size()) {
            const char c = html_[at];
            if (c == '>') return at + 1;
            if (after_equals && (c == '"' || c == '\'')) {
                const std::size_t close = html_.find(c, at + 1);
                if (close == std::string_view::npos) return std::nullopt;
                at = close + 1;
                after_equals = false;
                continue;
            }
            if (c == '=') {
                after_equals = true;
            } else if (!is_html_space(c)) {
                after_equals = false;
            }
            ++at;
        }
        return std::nullopt;
    }

    std::string_view html_;
    std::size_t at_;
};

bool is_raw_text_element(std::string_view name) {
    constexpr std::string_view kRawText[] = {"script",  "style",    "textarea", "title",    "xmp",
                                             "iframe", "noembed", "noframes", "noscript", "plaintext"};
    return std::find(std::begin(kRawText), std::end(kRawText), name) != std::end(kRawText);
}

// Text of blanks only leaves a browser before the head; anything else opens it.
bool is_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_html_space); }

}  // namespace

std::optional<std::size_t> find_case_insensitive(std::string_view text, std::string_view needle) {
    const auto at = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                [](char a, char b) { return lower(a) == lower(b); });
    if (at == text.end() && !needle.empty()) return std::nullopt;
    return static_cast<std::size_t>(at - text.begin());
}

std::string_view webrtc_shield_script() { return kShield; }

InsertionPoints find_insertion_points(std::string_view html) {
    InsertionPoints points;
    const std::size_t start = html.starts_with("\xef\xbb\xbf") ? 3 : 0;
    points.prelude_end = start;
    DocumentReader reader(html, start);
    using Kind = DocumentReader::Kind;
    DocumentReader::Token token;
    // Before the head: comments, the doctype and <html> are passed; a <head> tag opens the head
    // and anything else opens it implicitly, with the scripts placed before that token.
    for (;;) {
        token = reader.next();
        const std::string_view text = html.substr(token.begin, reader.position() - token.begin);
        if (token.kind == Kind::End) break;
        if (token.kind == Kind::Comment || token.kind == Kind::Markup ||
            (token.kind == Kind::StartTag && token.name == "html") || (token.kind == Kind::Text && is_blank(text))) {
            if (token.kind != Kind::Text) points.prelude_end = reader.position();
            continue;
        }
        if (token.kind == Kind::Unterminated && token.name == "head") return points;
        if (token.kind == Kind::StartTag && token.name == "head") {
            points.scripts = reader.position();
            token = reader.next();
        } else {
            points.scripts = points.prelude_end;
        }
        break;
    }
    // In the head: the first "</head>" or "<body" outside comments, tags and raw text.
    for (; token.kind != Kind::End && token.kind != Kind::Unterminated; token = reader.next()) {
        if ((token.kind == Kind::EndTag && token.name == "head") ||
            (token.kind == Kind::StartTag && token.name == "body")) {
            points.style = token.begin;
            break;
        }
        if (token.kind == Kind::StartTag && is_raw_text_element(token.name)) reader.skip_raw_text(token.name);
    }
    return points;
}

std::size_t selectors_past_style_bound(const engine::CosmeticResult& cosmetic) {
    return for_each_hiding_rule(cosmetic, [](const std::string&) {});
}

std::string inject_cosmetic_filters(std::string_view html, const engine::CosmeticResult& cosmetic) {
    const InsertionPoints points = find_insertion_points(html);
    const std::string css = css_text(cosmetic);
    std::string style;
    if (!css.empty()) style = "\n<style id=\"pellora-cosmetic\">\n" + css + "</style>\n";
    const std::size_t style_at = points.style.value_or(points.scripts.value_or(points.prelude_end));
    std::string scripts;
    if (points.scripts) {
        if (!cosmetic.injected_script.empty())
            scripts = "\n<script id=\"pellora-scriptlet\">" + cosmetic.injected_script + "</script>\n";
        scripts += "\n<script id=\"pellora-webrtc-shield\">" + std::string(kShield) + "</script>\n";
    }
    const std::size_t scripts_at = points.scripts.value_or(0);
    // At the same place the scripts come first, as they land just inside the head.
    const bool scripts_first = scripts_at <= style_at;
    const std::size_t first_at = scripts_first ? scripts_at : style_at;
    const std::size_t second_at = scripts_first ? style_at : scripts_at;
    std::string page;
    page.reserve(html.size() + style.size() + scripts.size());
    page.append(html.substr(0, first_at));
    page.append(scripts_first ? scripts : style);
    page.append(html.substr(first_at, second_at - first_at));
    page.append(scripts_first ? style : scripts);
    page.append(html.substr(second_at));
    return page;
}

}  // namespace pellora::adblock::proxy
