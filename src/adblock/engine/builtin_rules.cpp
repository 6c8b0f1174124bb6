#include "adblock/engine/builtin_rules.hpp"

namespace pellora::adblock::engine {

const std::string_view BUILTIN_DOH_RULES =
    "! Built-in DoH endpoint blocking rules (always active)\n"
    "! These prevent browsers from bypassing DNS-level ad blocking via DoH\n"
    "||dns.google/dns-query$xmlhttprequest,important\n"
    "||dns.google/resolve$xmlhttprequest,important\n"
    "||cloudflare-dns.com/dns-query$xmlhttprequest,important\n"
    "||dns.quad9.net/dns-query$xmlhttprequest,important\n"
    "||doh.opendns.com/dns-query$xmlhttprequest,important\n"
    "||dns.adguard-dns.com/dns-query$xmlhttprequest,important\n"
    "||doh.libredns.gr/dns-query$xmlhttprequest,important\n"
    "||doh.cleanbrowsing.org/doh/*$xmlhttprequest,important\n"
    "||mozilla.cloudflare-dns.com/dns-query$xmlhttprequest,important\n"
    "||dns10.quad9.net/dns-query$xmlhttprequest,important\n"
    "||doh.dns.sb/dns-query$xmlhttprequest,important\n"
    "||dns.nextdns.io/*$xmlhttprequest,important\n"
    "||doh.mullvad.net/dns-query$xmlhttprequest,important\n"
    "||odvr.nic.cz/doh$xmlhttprequest,important\n"
    "||doh.ffmuc.net/dns-query$xmlhttprequest,important\n"
    "||dns.digitale-gesellschaft.ch/dns-query$xmlhttprequest,important\n"
    "||dns.alidns.com/query$xmlhttprequest,important\n";

}  // namespace pellora::adblock::engine
