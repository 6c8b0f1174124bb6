#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A local HTTPS list publisher for the downloader tests: a CA and a leaf certificate for
// 127.0.0.1/localhost made at start, one listener on a loopback port, canned answers by path.
class HttpsPublisher {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::string content_type = "text/plain; charset=utf-8";
        bool drop_connection = false;  // close without answering: a transport failure
    };

    HttpsPublisher();
    ~HttpsPublisher();

    std::string url(const std::string& path) const;
    const std::string& ca_pem() const { return ca_pem_; }
    void set(const std::string& path, Answer answer);
    std::vector<std::string> requested_paths() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string ca_pem_;
};
