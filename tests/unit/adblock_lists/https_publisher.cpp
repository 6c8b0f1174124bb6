#include "https_publisher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct KeyDeleter { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertDeleter { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* issuer_cert = issuer ? issuer : cert.get();
    if (ca) {
        add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
    add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

}  // namespace

struct HttpsPublisher::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::vector<std::string> paths;
    std::thread thread;

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            co_await http::async_read(stream, buffer, request, asio::use_awaitable);
            Answer answer{404, "not found", "text/plain", false};
            {
                std::lock_guard lock(mutex);
                const std::string path(request.target());
                paths.push_back(path);
                if (auto it = answers.find(path); it != answers.end()) answer = it->second;
            }
            if (answer.drop_connection) {
                stream.next_layer().close();
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
            if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
            response.body() = answer.body;
            response.keep_alive(false);
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::use_awaitable);
            boost::system::error_code ignored;
            stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

HttpsPublisher::HttpsPublisher() : impl_(std::make_unique<Impl>()) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key leaf_key(EVP_EC_gen("P-256"));
    Cert ca = make_cert(ca_key.get(), "Pellora Test Publisher CA", nullptr, nullptr, true, 1);
    Cert leaf = make_cert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), false, 2);
    ca_pem_ = pem_of(ca.get());
    const std::string leaf_pem = pem_of(leaf.get());
    const std::string key_pem = pem_of(leaf_key.get());
    impl_->tls.use_certificate_chain(asio::buffer(leaf_pem));
    impl_->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsPublisher::~HttpsPublisher() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string HttpsPublisher::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
}

void HttpsPublisher::set(const std::string& path, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

std::vector<std::string> HttpsPublisher::requested_paths() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->paths;
}
