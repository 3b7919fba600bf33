#include "testing/TlsServer.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "platform/foundation/Files.h"

namespace testkit {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Version numbers are zero-based, so 2 marks an X.509 v3 certificate, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour before creation to a day after, so a slightly skewed clock still accepts
  // it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and its
  // extensions and signature use its own key.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
  }
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

CertificateAuthority::CertificateAuthority(const std::string& name) {
  key_ = newKey();
  certificate_ = newCertificate(name, key_, nullptr, nullptr, 1);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolv-ca-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  directory_ = pattern;
  bundlePath_ = directory_ + "/ca.pem";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the file is written before BIO_free releases it.
  long length = BIO_get_mem_data(bio, &data);
  auto written = foundation::writeFileAtomically(bundlePath_, std::string_view(data, static_cast<std::size_t>(length)));
  BIO_free(bio);
  check(written.ok(), "CA bundle file");
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
  (void)foundation::removeItem(directory_);
}

void CertificateAuthority::issueServerCertificate(X509** certificate, EVP_PKEY** key) const {
  // Shared by every authority in the process: leaves get 100, 101 and so on, and the authority
  // itself uses 1.
  static std::atomic<long> serial{100};
  *key = newKey();
  *certificate = newCertificate("127.0.0.1", *key, certificate_, key_, serial++);
}

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  // Returns the first match in the multimap's order; an absent header and an empty value both give
  // "".
  return "";
}

TlsServer::TlsServer() {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  authority_.issueServerCertificate(&cert, &key);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  check(server_->is_valid(), "server context");

  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    recorded.target = request.target;
    recorded.body = request.body;
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
    {
      std::lock_guard lock(mutex_);
      // Recording happens before the answer is chosen, so requests() shows the request even while
      // beforeAnswering or neverAnswer holds it.
      requests_.push_back(std::move(recorded));
    }
    Answer a = next(request.method, request.path);
    if (a.beforeAnswering) a.beforeAnswering();
    if (a.neverAnswer) {
      // Real time on purpose: this only bounds how long a worker is held.
      std::unique_lock lock(mutex_);
      // Returns when the destructor sets stopped_, or after a minute, leaving the response
      // untouched.
      stopping_.wait_for(lock, std::chrono::minutes(1), [this] { return stopped_; });
      return;
    }
    response.status = a.status;
    // Content-Type is kept out of the headers because set_content and set_content_provider take
    // the type separately; without it, octet-stream is used.
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : a.headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        contentType = value;
      } else {
        response.set_header(name, value);
      }
    }
    if (a.dropConnection) {
      // Promise a body, then fail the write: the connection closes early.
      response.set_content_provider(
          a.body.size() + 100, contentType,
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else if (!a.body.empty() || (a.status != 204 && a.status != 304)) {
      response.set_content(a.body, contentType);
    }
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // The port is chosen by the system; a non-positive result means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind to 127.0.0.1");
  // The socket already listens: connections wait in its backlog until the
  // loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that is running: wait (bounded) until it is.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  // After ten seconds without the loop running, construction throws.
  check(server_->is_running(), "server loop");
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Handlers waiting in neverAnswer are woken before stop() and the join, so a held worker does
  // not keep them waiting up to a minute.
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsServer::answer(const std::string& method, const std::string& path, Answer a) {
  answerInTurn(method, path, {std::move(a)});
}

void TlsServer::answerInTurn(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  scripts_[method + " " + path] = std::move(answers);
  // Replacing a script restarts its count, so the first answer is given again.
  served_[method + " " + path] = 0;
}

Answer TlsServer::next(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(method + " " + path);
  // A method and path with no script, or with an empty list, get 404 "not scripted".
  if (it == scripts_.end() || it->second.empty()) return Answer{404, {}, "not scripted"};
  std::size_t& n = served_[it->first];
  // The index is clamped to the last answer: with 3 answers, the fifth request has n=4 and gets
  // index 2.
  const Answer& a = it->second[std::min(n, it->second.size() - 1)];
  ++n;
  // A copy is returned so the handler can use it after the lock is released.
  return a;
}

std::vector<RecordedRequest> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace testkit
