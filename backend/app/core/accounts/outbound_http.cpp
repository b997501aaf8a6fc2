/*
 * Sends one HTTP request per call through libcurl and returns the status with the whole body.
 * send_outbound uses a fresh handle each time, so calls share no connection, and gives curl the
 * text of trusted_authorities_pem in memory. A 404 or 500 is an ordinary answer; OutboundError is
 * for transport failures and unreadable certificate files.
 */
#include "app/core/accounts/outbound_http.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace zelmo::core {

namespace {

constexpr const char* SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// curl may deliver the body in several pieces and aborts the transfer when the returned count
// differs from the one passed in.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OutboundError("cannot read the certificate file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string trusted_authorities_pem(const std::string& extra_ca_file) {
    if (extra_ca_file.empty()) return "";
    std::string pem;
    // The text replaces curl's default authorities, so the system's must be included. The newline
    // keeps two PEM blocks apart.
    if (std::ifstream(SYSTEM_CA_BUNDLE)) pem = file_text(SYSTEM_CA_BUNDLE) + "\n";
    return pem + file_text(extra_ca_file);
}

OutboundAnswer send_outbound(const OutboundRequest& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw OutboundError("curl_easy_init failed");
    CURL* h = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    std::string body;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // release() gives up the old head before the append returns the new one; otherwise reset()
        // would free a list still in use.
        headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    const std::string pem = trusted_authorities_pem(request.extra_ca_file);
    // NOCOPY leaves the bytes in pem, which must outlive the transfer.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for timeouts, which is unsuitable with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
        // The explicit size lets the body contain null bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // curl does not fill the buffer for every failure, hence the general text.
        throw OutboundError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(code));
    }
    OutboundAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(body);
    return answer;
}

}  // namespace zelmo::core
