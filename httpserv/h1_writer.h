// An HTTP/1.1 answer as it goes out: the status line and the headers as the
// handler left them at WriteHeader, the body with Content-Length when it is
// complete before the buffer fills, chunked otherwise (HTTP/1.0: until the
// close), and whether the connection may carry another request.
//
// Threads: used on the worker that serves the request. Ownership: borrows its
// connection for the request's length.
#pragma once

#include <boost/asio/buffer.hpp>

#include <string>
#include <vector>

#include "httpserv/conn_socket.h"
#include "httpserv/internal.h"

namespace httpserv::internal {

// What an answer needs of its connection, on the worker.
class H1Conn {
 public:
  // A read or a write of the connection has failed.
  virtual bool broken() const = 0;
  // The request's body has been read to its end.
  virtual bool BodyDone() const = 0;
  // Reads and drops what has arrived of the body, at most limit bytes; true
  // when that was all of it.
  virtual bool DrainBody(size_t limit) = 0;
  // Writes bufs, waiting for the peer to take them (until the deadline, if
  // any). last: the handler has returned and bufs are the rest of its
  // answer; what the socket does not take now goes out from the reactor
  // once the handler's thread has gone.
  virtual bool WriteAll(const std::vector<boost::asio::const_buffer>& bufs,
                        Clock::time_point deadline, bool last) = 0;
  // The answer has begun to stream: from now on a client that goes raises
  // the request's done signal. (An answer sent whole when its handler returns
  // needs no watch: a client that went is seen when it is written.)
  virtual void WatchPeer() = 0;

 protected:
  ~H1Conn() = default;
};

class H1Writer final : public BufferedWriter {
 public:
  H1Writer(H1Conn& conn, bool keep_alive, bool http10, bool head)
      : BufferedWriter(head), conn_(conn), keep_alive_(keep_alive), http10_(http10) {}

  // After the handler: sends what is left; true when the connection may
  // carry another request.
  bool Finish();

 private:
  std::string BuildHeader(bool final);
  bool Send(bool final) override;

  H1Conn& conn_;
  bool keep_alive_;
  const bool http10_;
  bool header_sent_ = false;
  bool chunked_ = false;
};

}  // namespace httpserv::internal
