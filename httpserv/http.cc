// Headers, requests' targets, the router, plain-text errors and certificate
// helpers: everything of the platform that needs no network.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpserv/http.h"
#include "httpserv/internal.h"

namespace httpserv {

// ---- Headers --------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  const size_t at = static_cast<size_t>(it - fields_.begin());
  fields_[at] = {std::move(name), std::move(value)};
  auto& f = fields_;
  const std::string& kept = f[at].first;
  size_t w = at + 1;
  for (size_t i = at + 1; i < f.size(); ++i) {
    if (!base::EqualFoldASCII(f[i].first, kept)) {
      if (w != i) f[w] = std::move(f[i]);
      ++w;
    }
  }
  f.resize(w);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// ---- Request --------------------------------------------------------------

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

// ---- Error and Router -----------------------------------------------------

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void Router::Handle(std::string method, std::string path, Handler h) {
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

void Router::Serve(Request& r, ResponseWriter& w) const {
  auto pit = routes_.find(r.path);
  if (pit == routes_.end()) {
    Error(w, "404 page not found", 404);
    return;
  }
  const auto& methods = pit->second;
  auto mit = methods.find(r.method);
  if (mit == methods.end() && r.method == "HEAD") mit = methods.find("GET");
  if (mit != methods.end()) {
    mit->second(r, w);
    return;
  }
  std::set<std::string> allowed;
  for (const auto& [m, h] : methods) {
    allowed.insert(m);
    if (m == "GET") allowed.insert("HEAD");
  }
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().Set("Allow", allow);
  Error(w, "Method Not Allowed", 405);
}

// ---- Certificates ---------------------------------------------------------

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr ParseDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // trailing bytes
    x = nullptr;
  }
  ERR_clear_error();
  return X509Ptr(x);
}

// The last common name of a distinguished name, as UTF-8.
std::string CommonName(const X509_NAME* name) {
  std::string cn;
  if (name == nullptr) return cn;
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, idx);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return cn;
}

std::string ASN1Text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::vector<std::string> CertificatesFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while (true) {
    const size_t b = pem.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    const size_t e = pem.find(kEnd, b + kBegin.size());
    if (e == std::string_view::npos) break;
    // One block at a time through OpenSSL's PEM reader, so that a broken
    // block is skipped instead of ending the scan.
    const std::string_view block = pem.substr(b, e + kEnd.size() - b);
    pos = e + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (x == nullptr) continue;
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    if (n > 0) {
      out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
    X509_free(x);
  }
  return out;
}

base::Result<CertificateInfo> DescribeCertificate(std::string_view der) {
  X509Ptr x = ParseDER(der);
  if (!x) return base::Error("x509: malformed certificate");
  CertificateInfo info;
  info.subject_cn = CommonName(X509_get_subject_name(x.get()));
  info.issuer_cn = CommonName(X509_get_issuer_name(x.get()));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
    if (char* dec = BN_bn2dec(bn)) {
      info.serial = dec;
      OPENSSL_free(dec);
    }
    BN_free(bn);
  }
  info.fingerprint = crypto::Hex(crypto::Sha256(der));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      switch (g->type) {
        case GEN_DNS: info.dns_names.push_back(ASN1Text(g->d.dNSName)); break;
        case GEN_URI: info.uris.push_back(ASN1Text(g->d.uniformResourceIdentifier)); break;
        case GEN_EMAIL: info.emails.push_back(ASN1Text(g->d.rfc822Name)); break;
        default: break;
      }
    }
    GENERAL_NAMES_free(names);
  }
  ERR_clear_error();
  return info;
}

namespace internal {

// ---- Targets --------------------------------------------------------------

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Unescape(std::string_view in, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // A semicolon is no separator; such a pair is dropped as malformed.
    if (part.find(';') != std::string_view::npos) continue;
    const size_t eq = part.find('=');
    std::string k, v;
    if (!Unescape(part.substr(0, eq), true, &k)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), true, &v)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

bool ParseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path.assign(1, '*');  // (char form: GCC 12 -O3 misreads the literal one)
    return true;
  }
  if (t.empty()) return false;
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : t.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    t.remove_prefix(sep + 3);
    const size_t end = t.find_first_of("/?");
    if (end == std::string_view::npos) {
      r.path.assign(1, '/');
      return true;
    }
    t.remove_prefix(end);
  }
  const size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  if (!Unescape(raw_path, false, &r.path)) return false;
  if (q != std::string_view::npos) r.query = ParseQuery(t.substr(q + 1));
  return true;
}

// ---- Responses ------------------------------------------------------------

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool BodyAllowed(int status) {
  if (status >= 100 && status < 200) return false;
  return status != 204 && status != 304;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string HttpDate() {
  thread_local time_t cached_sec = 0;
  thread_local std::string cached;
  const time_t now = std::time(nullptr);
  if (now != cached_sec || cached.empty()) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_sec = now;
  }
  return cached;
}

// ---- Workers --------------------------------------------------------------

namespace {
// A few idle threads wait long for reuse; the spares a burst leaves behind
// (HTTP/2 runs every request on a thread) wait only briefly, so that they
// serve a sustained load but are gone soon after it.
constexpr size_t kKeepIdle = 16;
constexpr auto kIdleLinger = std::chrono::seconds(30);
constexpr auto kSpareLinger = std::chrono::seconds(1);
constexpr size_t kMaxIdle = 256;
}  // namespace

Workers::~Workers() {
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

void Workers::Run(std::function<void()> task) {
  std::vector<std::thread> reap;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap.swap(finished_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
      handed = true;
    } else {
      std::thread t([this, task = std::move(task)]() mutable { Loop(std::move(task)); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
  }
  if (handed) cv_.notify_one();
  for (auto& t : reap) t.join();
}

void Workers::Loop(std::function<void()> task) {
  while (true) {
    task();
    task = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    if (stopping_ || idle_ >= kMaxIdle) break;
    auto linger = idle_ < kKeepIdle ? kIdleLinger : kSpareLinger;
    ++idle_;
    bool got;
    while (true) {
      got = cv_.wait_for(lock, linger, [this] { return stopping_ || !queue_.empty(); });
      // A spare whose fellows have gone stays as one of the few.
      if (got || linger == kIdleLinger || idle_ > kKeepIdle) break;
      linger = kIdleLinger;
    }
    --idle_;
    if (!got || queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  // Hand our own thread object to the finished list for a later join, unless
  // the destructor already took it.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

// ---- Poller ---------------------------------------------------------------

namespace {
// How long a watch that is not urgent may wait to be polled. Each round of a
// busy poller takes in what changed meanwhile, without a wake-up each.
constexpr int kLazyMs = 20;
}  // namespace

Poller::Poller() {
  if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int fd : wake_) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  thread_ = std::thread([this] { Loop(); });
}

Poller::~Poller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    WakeLocked();
  }
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void Poller::WakeLocked() {
  if (woken_) return;
  woken_ = true;
  const char one = 1;
  if (::write(wake_[1], &one, 1) < 0) {
    // The pipe is full: the poller wakes anyway.
  }
}

void Poller::Watch(uint64_t key, int fd, short events, std::function<void()> ready, bool urgent) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[key] = Entry{fd, events, std::move(ready), 0};
  due_.erase(key);
  changed_ = true;
  // The poller's own thread builds a new set after calling out anyway.
  if ((urgent || sleeping_) && std::this_thread::get_id() != thread_.get_id()) WakeLocked();
}

void Poller::Add(uint64_t key, Switched* s) {
  std::lock_guard<std::mutex> lock(mu_);
  switched_[key] = SwitchedState{s, 0, 0};
}

void Poller::Remove(uint64_t key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = switched_.find(key);
  if (it != switched_.end()) {
    if (polling_ && it->second.round == round_) WakeLocked();
    switched_.erase(it);
  }
  due_.erase(key);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  fired_cv_.wait(lock, [&] { return firing_ != key; });
}

void Poller::Poke() {
  // The poller marks itself asleep before it looks at poked_: either it sees
  // this poke or this sees it asleep.
  if (!poked_.load()) poked_.store(true);
  if (sleeping_.load()) {
    std::lock_guard<std::mutex> lock(mu_);
    WakeLocked();
  }
}

void Poller::Unwatch(uint64_t key) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // poll(2) holds on to the sockets it waits for: one that is about to be
    // closed must leave the set now, or its close would wait.
    if (polling_ && it->second.round == round_) WakeLocked();
    entries_.erase(it);
    changed_ = true;
  }
  due_.erase(key);
  if (std::this_thread::get_id() == thread_.get_id()) return;
  fired_cv_.wait(lock, [&] { return firing_ != key; });
}

void Poller::Loop() {
  // Out of memory here costs the watches of this round, not the process.
  while (true) {
    try {
      Rounds();
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kLazyMs));
    }
  }
}

void Poller::Rounds() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  std::vector<Switched*> sws;  // per fds entry: the Switched, or none
  bool busy = false;  // the last round saw changes: poll with a time-out
  while (true) {
    int timeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      keys.assign(1, 0);
      sws.assign(1, nullptr);
      ++round_;
      for (auto& [key, e] : entries_) {
        fds.push_back(pollfd{e.fd, e.events, 0});
        keys.push_back(key);
        sws.push_back(nullptr);
        e.round = round_;
      }
      bool young = false;  // a turn on since this round only: polled next round
      for (auto& [key, sw] : switched_) {
        if (!sw.s->on.load()) continue;
        const uint64_t turn = sw.s->turn.load();
        if (turn != sw.seen_turn) {
          sw.seen_turn = turn;
          young = true;
          continue;
        }
        fds.push_back(pollfd{sw.s->fd, POLLIN, 0});
        keys.push_back(key);
        sws.push_back(sw.s);
        sw.round = round_;
      }
      polling_ = true;
      sleeping_ = true;
      busy = poked_.exchange(false) || changed_ || busy || young;
      changed_ = false;
      timeout = busy ? kLazyMs : -1;
      if (busy) sleeping_ = false;
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    std::vector<uint64_t> order;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeping_ = false;
      polling_ = false;
      busy = changed_;
      if (n > 0 && fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        woken_ = false;
      }
      for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (sws[i] != nullptr) {
          auto sw = switched_.find(keys[i]);
          if (sw != switched_.end() && sw->second.s == sws[i]) {
            due_[keys[i]] = [s = sws[i]] {
              if (s->on.load()) s->ready();
            };
            order.push_back(keys[i]);
          }
          changed_ = true;  // polled again in the next round, if still on
          continue;
        }
        auto it = entries_.find(keys[i]);
        // A watch ended or replaced meanwhile is polled anew next round.
        if (it == entries_.end() || it->second.fd != fds[i].fd) continue;
        due_[keys[i]] = std::move(it->second.ready);
        entries_.erase(it);
        order.push_back(keys[i]);
        changed_ = true;
      }
    }
    for (uint64_t key : order) {
      std::function<void()> ready;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = due_.find(key);
        if (it == due_.end()) continue;  // unwatched meanwhile
        ready = std::move(it->second);
        due_.erase(it);
        firing_ = key;
      }
      try {
        ready();
      } catch (const std::exception&) {
        // Out of memory in a wake-up: its connection sees the socket again
        // when it next waits.
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        firing_ = 0;
      }
      fired_cv_.notify_all();
    }
  }
}

}  // namespace internal
}  // namespace httpserv
