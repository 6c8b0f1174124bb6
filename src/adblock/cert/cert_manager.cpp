#include "adblock/cert/cert_manager.hpp"

#include "adblock/cert/certificate_builder.hpp"
#include "adblock/cert/secure_files.hpp"
#include "desktop/desktop_user_runner.hpp"
#include "desktop/elevation.hpp"
#include "logging/log.hpp"
#include "runtime/child_process.hpp"

#include <boost/throw_exception.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pellora::adblock::cert {
namespace {

const logging::Logger log{"adblock::cert"};

constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
constexpr std::chrono::seconds kUpdateTimeout{120};
constexpr int kMaxStaleNssEntries = 16;
constexpr std::size_t kMaxFirefoxProfiles = 32;
constexpr const char* kFirefoxProfileParents[] = {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox",
                                                  "/.var/app/org.mozilla.firefox/.mozilla/firefox"};

CertResult<void> prepare_directory(const std::filesystem::path& dir) {
    const auto failed = [](std::string cause) {
        return CertError{"Failed to create adblock data directory", std::move(cause)};
    };
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return failed(error.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failed(std::strerror(errno));
    if (std::string reason = insecure_reason(dir, true); !reason.empty()) return failed(std::move(reason));
    return {};
}

bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

CertResult<void> write_new_root(const std::filesystem::path& cert, const std::filesystem::path& key) {
    log.info("Generating new Root CA certificate");
    auto root = generate_root();
    if (!root) return CertError{root.error().context, root.error().cause};
    if (auto failure = write_new_file(cert, root->certificate, 0644))
        return CertError{"Failed to write Root CA certificate", *failure};
    if (auto failure = write_new_file(key, root->private_key, 0600))
        return CertError{"Failed to write Root CA private key", *failure};
    log.info("Root CA generated and saved", {{"cert", cert.string()}, {"key", key.string()}});
    return {};
}

std::string program_failure(const runtime::ProgramResult& result) {
    if (!result) return result.error().message();
    if (result->timed_out) return "timed out";
    return result->standard_error.empty() ? "exit status " + std::to_string(result->exit_code.value_or(-1))
                                          : result->standard_error;
}

// Our root, and only it, under our nickname in the NSS database `db`, as the user: an older root
// under the nickname would otherwise stay trusted beside the new one.
std::optional<std::string> replace_root_in(const desktop::DesktopUser& user, const std::string& db) {
    for (int i = 0; i < kMaxStaleNssEntries; ++i) {
        auto removed = desktop::run_as_desktop_user(user, "certutil", {"-d", db, "-D", "-n", kNssNickname});
        if (!removed || !removed->succeeded()) break;
    }
    auto added = desktop::run_as_desktop_user(
        user, "certutil", {"-d", db, "-A", "-n", kNssNickname, "-t", "C,,", "-i", kSystemRootCopy});
    if (!added || !added->succeeded()) return "certutil -A: " + program_failure(added);
    return std::nullopt;
}

// Every step as the user: root writing into a home the user controls could be sent elsewhere by a link.
std::optional<std::string> add_to_nss_database(const desktop::DesktopUser& user) {
    const std::string db_dir = user.home + "/.pki/nssdb";
    const std::string db = "sql:" + db_dir;
    auto made = desktop::run_as_desktop_user(user, "mkdir", {"-p", "-m", "0700", db_dir});
    if (!made || !made->succeeded()) return "mkdir: " + program_failure(made);
    auto listed = desktop::run_as_desktop_user(user, "certutil", {"-d", db, "-L"});
    if (!listed) return listed.error().message();
    if (!listed->succeeded()) {
        auto created = desktop::run_as_desktop_user(user, "certutil", {"-d", db, "-N", "--empty-password"});
        if (!created || !created->succeeded()) return "certutil -N: " + program_failure(created);
    }
    return replace_root_in(user, db);
}

// The Firefox profiles of the user that hold a certificate database: Debian's packages, the snap
// and the Flatpak each keep theirs in the home. Listed by the user's own find, so root never walks
// a tree the user controls; at most kMaxFirefoxProfiles.
std::vector<std::string> firefox_profiles(const desktop::DesktopUser& user) {
    std::vector<std::string> arguments;
    for (const char* base : kFirefoxProfileParents) arguments.push_back(user.home + base);
    for (const char* test : {"-mindepth", "2", "-maxdepth", "2", "-name", "cert9.db", "-type", "f", "-print0"})
        arguments.emplace_back(test);
    // Missing parents make find fail; what it listed still counts.
    auto found = desktop::run_as_desktop_user(user, "find", std::move(arguments));
    std::vector<std::string> profiles;
    if (!found) return profiles;
    std::string_view listing = found->standard_output;
    while (!listing.empty() && profiles.size() < kMaxFirefoxProfiles) {
        const std::size_t end = std::min(listing.find('\0'), listing.size());
        const std::string_view path = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        if (path.starts_with(user.home + "/") && path.ends_with("/cert9.db"))
            profiles.emplace_back(path.substr(0, path.size() - std::string_view("/cert9.db").size()));
    }
    return profiles;
}

void add_to_firefox_profiles(const desktop::DesktopUser& user) {
    for (const std::string& profile : firefox_profiles(user)) {
        if (auto failure = replace_root_in(user, "sql:" + profile))
            log.warn("Failed to add Root CA to a Firefox profile",
                     {{"user", user.name}, {"profile", profile}, {"error", *failure}});
        else
            log.info("Root CA added to a Firefox profile", {{"user", user.name}, {"profile", profile}});
    }
}

}  // namespace

void throw_exception_from_error(const CertError& error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(error.full()), loc);
}

CertResult<CertManager> CertManager::load_or_generate(const std::filesystem::path& data_dir) {
    const std::filesystem::path dir = data_dir / "adblock";
    if (auto prepared = prepare_directory(dir); !prepared) return prepared.error();
    const std::filesystem::path cert = dir / "rootCA.pem";
    const std::filesystem::path key = dir / "rootCA-key.pem";
    if (exists_no_follow(cert) && exists_no_follow(key)) {
        for (const auto& file : {cert, key}) {
            if (std::string reason = insecure_reason(file, false); !reason.empty())
                return CertError{"Refusing Root CA files that others could have written", std::move(reason)};
        }
        log.info(fmt::format("Loading existing Root CA from {}", cert.string()));
        return CertManager(cert);
    }
    if (auto written = write_new_root(cert, key); !written) return written.error();
    return CertManager(cert);
}

CertResult<std::string> CertManager::install_root_ca() const {
    auto user = desktop::desktop_user_from_process_environment();
    if (!user) log.warn("No desktop user for the NSS database", {{"error", user.error().message()}});
    return install_root_ca(user ? std::optional(*user) : std::nullopt);
}

CertResult<std::string> CertManager::install_root_ca(const std::optional<desktop::DesktopUser>& user) const {
    std::error_code error;
    std::filesystem::copy_file(ca_cert_path_, kSystemRootCopy, std::filesystem::copy_options::overwrite_existing,
                               error);
    // A certificate is public, and the desktop user's certutil has to read this copy.
    if (!error) std::filesystem::permissions(kSystemRootCopy, std::filesystem::perms(0644), error);
    if (error) return CertError{"Failed to copy Root CA to ca-certificates directory", error.message()};

    runtime::ProgramSpec spec{.program = "update-ca-certificates", .arguments = {}};
    spec.timeout = kUpdateTimeout;
    auto update = runtime::run_program_blocking(std::move(spec));
    if (!update) return CertError{"Failed to run update-ca-certificates", update.error().message()};
    if (!update->succeeded()) return CertError{"update-ca-certificates failed: " + desktop::display_form(update->standard_error), {}};

    if (user) {
        if (auto failure = add_to_nss_database(*user))
            log.warn("Failed to add Root CA to the desktop user's NSS database",
                     {{"user", user->name}, {"error", *failure}});
        add_to_firefox_profiles(*user);
    }
    return CertResult<std::string>(boost::system::in_place_value, "Root CA installed to Linux system trust store.");
}

bool CertManager::root_installed() const {
    const auto ours = read_small_file(ca_cert_path_, kMaxCertificateBytes);
    const auto installed = read_small_file(kSystemRootCopy, kMaxCertificateBytes);
    return ours && installed && !ours->empty() && *ours == *installed;
}

}  // namespace pellora::adblock::cert
