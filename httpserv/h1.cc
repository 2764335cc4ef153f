// HTTP/1.1: the start of a session on an accepted connection. The session
// itself (h1_session.h) reads heads on the strand (h1_strand.cc) and serves
// requests on a worker (h1_worker.cc).
#include "httpserv/h1.h"

#include <memory>

#include "httpserv/h1_session.h"

namespace httpserv::internal {

void StartH1(const std::shared_ptr<Conn>& conn, PlainStream& stream) {
  std::make_shared<H1Session<PlainStream>>(conn, stream)->Begin();
}

void StartH1(const std::shared_ptr<Conn>& conn, TlsStream& stream) {
  std::make_shared<H1Session<TlsStream>>(conn, stream)->Begin();
}

}  // namespace httpserv::internal
