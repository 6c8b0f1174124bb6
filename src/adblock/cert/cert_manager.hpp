#pragma once

#include "desktop/desktop_user.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pellora::adblock::cert {

inline constexpr const char* kSystemRootCopy = "/usr/local/share/ca-certificates/pellora-adblock.crt";
inline constexpr const char* kNssNickname = "Pellora Adblock Root CA";

// A chain of two messages: `context` is what the user reads, `cause` what went wrong beneath it.
struct CertError {
    std::string context;
    std::string cause;

    const std::string& display() const { return context; }
    std::string full() const { return cause.empty() ? context : context + ": " + cause; }
};

[[noreturn]] void throw_exception_from_error(const CertError& error, const boost::source_location& loc);

template <class T>
using CertResult = boost::system::result<T, CertError>;

// The ad blocker's root certificate authority: made once in D/adblock, copied into the system trust
// store (and the desktop user's NSS database and Firefox profiles) on request. Immutable after construction.
class CertManager {
public:
    // Files that exist are used as they are, unread, unless they (or the directory) could have been
    // planted: not owned by root, not plain, or writable by anyone but the owner.
    static CertResult<CertManager> load_or_generate(const std::filesystem::path& data_dir);

    // System store first; the desktop user's (from the process environment) NSS database and the
    // certificate database of each of their existing Firefox profiles are a best effort whose
    // failures are logged and do not change the answer.
    CertResult<std::string> install_root_ca() const;
    CertResult<std::string> install_root_ca(const std::optional<desktop::DesktopUser>& user) const;

    // The system store holds a byte-identical copy of our root.
    bool root_installed() const;

    const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
    std::filesystem::path ca_key_path() const { return ca_cert_path_.parent_path() / "rootCA-key.pem"; }

private:
    explicit CertManager(std::filesystem::path ca_cert_path) : ca_cert_path_(std::move(ca_cert_path)) {}

    std::filesystem::path ca_cert_path_;
};

}  // namespace pellora::adblock::cert
