// The root certificate through the certificate manager of adblock::cert.
#include "adblock/cert/cert_manager.hpp"
#include "adblock/root_certificate.hpp"

namespace pellora::adblock {
namespace {

class ManagedRootCertificate final : public RootCertificate {
public:
    explicit ManagedRootCertificate(cert::CertManager manager) : manager_(std::move(manager)) {}
    std::filesystem::path ca_cert_path() const override { return manager_.ca_cert_path(); }
    Result<std::string> install_root_ca() const override {
        auto installed = manager_.install_root_ca();
        if (!installed) return AppError::other(installed.error().display());
        return std::move(*installed);
    }
    bool root_installed() const override { return manager_.root_installed(); }

private:
    cert::CertManager manager_;
};

}  // namespace

RootCertificateLoader system_root_certificate_loader() {
    return [](const std::filesystem::path& data_dir) -> Result<std::shared_ptr<RootCertificate>> {
        auto manager = cert::CertManager::load_or_generate(data_dir);
        // The service shows its own context; the whole chain is the cause it logs.
        if (!manager) return AppError::other(manager.error().full());
        return std::make_shared<ManagedRootCertificate>(std::move(*manager));
    };
}

}  // namespace pellora::adblock
