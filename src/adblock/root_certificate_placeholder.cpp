// Stands in for the root-certificate manager until it is built: the path is the real one, nothing
// is generated and installing fails, so the status never reports an installed root.
#include "adblock/root_certificate.hpp"

namespace pellora::adblock {
namespace {

class MissingRootCertificate final : public RootCertificate {
public:
    explicit MissingRootCertificate(std::filesystem::path cert) : cert_(std::move(cert)) {}
    std::filesystem::path ca_cert_path() const override { return cert_; }
    Result<std::string> install_root_ca() const override {
        return AppError::other("Root certificate support is not built in");
    }
    bool root_installed() const override { return false; }

private:
    std::filesystem::path cert_;
};

}  // namespace

RootCertificateLoader system_root_certificate_loader() {
    return [](const std::filesystem::path& data_dir) -> Result<std::shared_ptr<RootCertificate>> {
        return std::make_shared<MissingRootCertificate>(data_dir / "adblock" / "rootCA.pem");
    };
}

}  // namespace pellora::adblock
