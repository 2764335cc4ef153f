// Headers, requests' targets, the router, plain-text errors and certificate
// helpers: everything of the platform that needs no network.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "httpserv/http.h"
#include "httpserv/internal.h"

namespace httpserv {

// ---- Headers --------------------------------------------------------------

std::string Headers::Get(std::string_view name) const {
  // Linear scan in insertion order, so the first matching field wins; an absent name and a field
  // with an empty value both give "", which only Has tells apart.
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

// Collects every matching value in field order, e.g. [Content-Type:a, X-One:1, content-type:b]
// asked for "Content-type" gives {"a", "b"}.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// Never merges with an existing field of the same name; duplicates stay as separate entries in
// arrival order.
void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Case-insensitive search for the first field with this name; when none exists the field is
// appended at the end.
void Headers::Set(std::string name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // The first match takes the new name's spelling and value in its own slot; the loop below then
  // compacts the rest in place, keeping every field with another name and dropping later
  // duplicates, e.g. [A:1, X:2, a:3] with Set("a","4") becomes [a:4, X:2].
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
  // Cuts off the tail of moved-from entries left behind by the compaction.
  f.resize(w);
}

void Headers::Del(std::string_view name) {
  // Removes every field of the name in one pass; a no-op when the name is absent.
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

// ---- Request --------------------------------------------------------------

// The query is read from the target when a handler asks, not when the
// request arrives: a target of a megabyte may hold half a million pairs,
// and nobody but the handler (after admission) needs any of them. The scan
// keeps views into the target and decodes keys into one buffer; only the
// value asked for becomes a string of its own.
std::string Request::Query(std::string_view name) const {
  std::string_view raw_path, raw;
  // A target that does not split, or has no '?', leaves raw empty, so the answer is "".
  if (!internal::SplitTarget(target, &raw_path, &raw)) return "";
  std::string key, value;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    // On the last pair amp is npos, substr takes the rest and raw is emptied, which ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A semicolon is no separator; such a pair is dropped as malformed, as
    // is one that does not decode.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // The key runs only up to the first '=', so "k=v=w" gives key "k" and value "v=w".
    const size_t eq = part.find('=');
    const std::string_view raw_key = part.substr(0, eq);
    // A decoded byte takes one to three bytes of the target.
    if (raw_key.size() < name.size() || raw_key.size() > 3 * name.size()) continue;
    // key is cleared and refilled by Unescape on each pair, so one buffer serves the whole scan.
    if (!internal::Unescape(raw_key, true, &key) || key != name) continue;
    // A matching pair without '=' ends the search with an empty value rather than looking at later
    // pairs.
    if (eq == std::string_view::npos) return "";
    // A value that does not decode falls through to the next pair, so "a=%zz&a=2" answers "2".
    if (internal::Unescape(part.substr(eq + 1), true, &value)) return value;
  }
  return "";
}

// ---- Error and Router -----------------------------------------------------

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // Drops any length set earlier, which would not match the text written here.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Headers are set before this call because changes after WriteHeader have no effect.
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void Router::Handle(std::string method, std::string path, Handler h) {
  // Registering the same method and path again replaces the earlier handler.
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

const Handler* Router::Find(const Request& r) const {
  auto pit = routes_.find(r.path);
  if (pit == routes_.end()) return nullptr;
  const auto& methods = pit->second;
  auto mit = methods.find(r.method);
  // HEAD borrows the GET handler only when no HEAD route of its own exists.
  if (mit == methods.end() && r.method == "HEAD") mit = methods.find("GET");
  return mit == methods.end() ? nullptr : &mit->second;
}

bool Router::Routes(const Request& r) const { return Find(r) != nullptr; }

void Router::Serve(Request& r, ResponseWriter& w) const {
  if (const Handler* h = Find(r)) {
    (*h)(r, w);
    return;
  }
  // A second lookup tells an unknown path (404) from a known path with another method (405).
  auto pit = routes_.find(r.path);
  if (pit == routes_.end()) {
    Error(w, "404 page not found", 404);
    return;
  }
  const auto& methods = pit->second;
  // std::set sorts and removes duplicates, so GET and POST routes give "GET, HEAD, POST", and an
  // explicit HEAD route beside GET is listed once.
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
  // d2i_X509 advances p past the bytes it consumed, which the check below compares with the end.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Any byte after the certificate rejects it, e.g. a valid DER plus "x" fails
  // DescribeCertificate.
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // trailing bytes
    x = nullptr;
  }
  // Leaves no entries of a failed parse in this thread's OpenSSL error queue.
  ERR_clear_error();
  return X509Ptr(x);
}

// The last common name of a distinguished name, as UTF-8.
std::string CommonName(const X509_NAME* name) {
  std::string cn;
  if (name == nullptr) return cn;
  int idx = -1;
  // Passing the last index resumes the search after it; each decoded entry overwrites cn, so the
  // last common name wins and one that fails to convert keeps the earlier value.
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
  // Copies by length, not up to a NUL, so embedded zero bytes are kept.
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
    // A BEGIN marker without a later END ends the scan.
    const size_t e = pem.find(kEnd, b + kBegin.size());
    if (e == std::string_view::npos) break;
    // One block at a time through OpenSSL's PEM reader, so that a broken
    // block is skipped instead of ending the scan.
    const std::string_view block = pem.substr(b, e + kEnd.size() - b);
    // pos moves past the block before parsing, so a block that fails still lets the scan go on to
    // the next.
    pos = e + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (bio == nullptr) continue;
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (x == nullptr) continue;
    unsigned char* der = nullptr;
    // Re-encodes the parsed certificate to DER into a buffer OpenSSL allocates and the caller
    // frees.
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
  // Through a bignum the serial becomes decimal text of any length; if a conversion fails, serial
  // stays empty.
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr)) {
    if (char* dec = BN_bn2dec(bn)) {
      info.serial = dec;
      OPENSSL_free(dec);
    }
    BN_free(bn);
  }
  // Hashes the input bytes; since ParseDER rejected trailing bytes, these are exactly the
  // certificate's DER.
  info.fingerprint = crypto::Hex(crypto::Sha256(der));
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      // Only DNS, URI and email names are kept; other kinds of name are skipped.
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

// -1 marks a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Unescape(std::string_view in, bool plus_is_space, std::string* out) {
  // Cleared first so one buffer can be reused across calls; after a false return it holds the
  // partial output.
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Needs two characters after '%': "%4" at the end has i+2 equal to the size and fails.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // E.g. "%41" gives 4*16+1 = 65, 'A'; "%2F" yields '/', so a decoded path cannot tell it from
      // a real separator.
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

bool SplitTarget(std::string_view t, std::string_view* path, std::string_view* query) {
  *query = {};
  // The asterisk form is returned as its own path.
  if (t == "*") {
    *path = t;
    return true;
  }
  if (t.empty()) return false;
  // A target not starting with '/' must be in absolute form, so "relative" fails.
  if (t[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    // The scheme may hold only letters, digits, '+', '-' and '.'.
    for (char c : t.substr(0, sep)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    t.remove_prefix(sep + 3);
    const size_t end = t.find_first_of("/?");
    if (end == std::string_view::npos) {
      *path = "/";
      return true;
    }
    t.remove_prefix(end);
  }
  const size_t q = t.find('?');
  *path = t.substr(0, q);
  // An authority followed directly by '?' leaves an empty path, which becomes "/".
  if (path->empty()) *path = "/";
  if (q != std::string_view::npos) *query = t.substr(q + 1);
  return true;
}

bool ParseTarget(Request& r) {
  std::string_view raw_path, raw_query;
  if (!SplitTarget(r.target, &raw_path, &raw_query)) return false;
  // Only the path is decoded and stored; the query stays raw in target for Query to read later.
  return Unescape(raw_path, false, &r.path);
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
    // Codes not listed answer an empty reason text.
    default: return "";
  }
}

bool BodyAllowed(int status) {
  // 1xx, 204 and 304 responses carry no body.
  if (status >= 100 && status < 200) return false;
  return status != 204 && status != 304;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // RFC 9110 token characters.
    if (std::isalnum(c)) continue;
    // strchr also finds the terminating NUL, so c != 0 keeps a NUL byte out.
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Replacing CR, LF and NUL with spaces keeps a value from ending its header line or starting
    // another; the length stays the same.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string HttpDate() {
  // Per-thread cache, so the text is formatted at most once per second on each thread and no lock
  // is needed.
  thread_local time_t cached_sec = 0;
  thread_local std::string cached;
  const time_t now = std::time(nullptr);
  // The empty check forces formatting on a thread's first call even if the clock reads the initial
  // cached_sec.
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

}  // namespace internal
}  // namespace httpserv
