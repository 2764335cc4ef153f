#include "httpserv/h1_writer.h"

#include <cstdio>

#include "base/strings.h"

namespace httpserv::internal {

namespace net = boost::asio;

bool H1Writer::Finish() {
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (!Send(true)) return false;
  if (declared_ >= 0 && SendsBody() && written_ != static_cast<uint64_t>(declared_)) return false;
  return keep_alive_;
}

std::string H1Writer::BuildHeader(bool final) {
  bool keep = keep_alive_ && !conn_.broken();
  if (base::EqualFoldASCII(snap_.Get("Connection"), "close")) keep = false;
  if (!conn_.BodyDone()) {
    // The handler left some of the request body unread: read and drop a
    // bounded amount of it, or give up the connection.
    if (!final || !conn_.DrainBody(kMaxDrainBytes)) keep = false;
  }
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(status_);
  h += ' ';
  std::string_view text = StatusText(status_);
  h += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  h += "\r\n";
  for (const auto& [k, v] : snap_.fields()) {
    if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
        base::EqualFoldASCII(k, "Keep-Alive") || !ValidHeaderName(k)) {
      continue;
    }
    if (status_ == 204 && base::EqualFoldASCII(k, "Content-Length")) continue;
    h += k;
    h += ": ";
    h += CleanHeaderValue(v);
    h += "\r\n";
  }
  if (!snap_.Has("Date")) {
    h += "Date: ";
    h += HttpDate();
    h += "\r\n";
  }
  // The handler's own Content-Length went out with its headers above.
  if (BodyAllowed(status_) && declared_ < 0) {
    if (const int64_t length = ContentLength(final); length >= 0) {
      h += "Content-Length: " + std::to_string(length) + "\r\n";
    } else if (head_) {
      // Nothing written yet: a HEAD answer says nothing of the length.
    } else if (!http10_) {
      chunked_ = true;
      h += "Transfer-Encoding: chunked\r\n";
    } else {
      keep = false;  // an HTTP/1.0 client learns the end from the close
    }
  }
  if (!keep) {
    h += "Connection: close\r\n";
  } else if (http10_ || base::EqualFoldASCII(snap_.Get("Connection"), "keep-alive")) {
    // Event streams say it themselves, for the proxies between.
    h += "Connection: keep-alive\r\n";
  }
  h += "\r\n";
  keep_alive_ = keep;
  return h;
}

bool H1Writer::Send(bool final) {
  std::string head;
  if (!header_sent_) {
    head = BuildHeader(final);
    header_sent_ = true;
    if (!final) conn_.WatchPeer();
  }
  std::vector<net::const_buffer> bufs;
  if (!head.empty()) bufs.push_back(net::buffer(head));
  char prefix[24];
  if (SendsBody()) {
    if (chunked_) {
      if (!body_.empty()) {
        const int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", body_.size());
        bufs.push_back(net::buffer(prefix, static_cast<size_t>(n)));
        bufs.push_back(net::buffer(body_));
        bufs.push_back(net::buffer("\r\n", 2));
      }
      if (final) bufs.push_back(net::buffer("0\r\n\r\n", 5));
    } else if (!body_.empty()) {
      bufs.push_back(net::buffer(body_));
    }
  }
  if (bufs.empty()) return true;
  const bool ok = conn_.WriteAll(bufs, deadline_, final);
  body_.clear();
  if (!ok) failed_ = true;
  return ok;
}

}  // namespace httpserv::internal
