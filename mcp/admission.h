// Admission: the one middleware around the whole route table. CORS headers
// and preflights, the bearer token (the health endpoint excepted), the
// client-certificate requirement, and the caller record in the context that
// the handlers read with ContextOf.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "httpserv/http.h"
#include "mcp/context.h"
#include "mcp/options.h"
#include "mcp/origin.h"

namespace mcp {

class Admission {
 public:
  explicit Admission(const ServerOptions& options);

  // Whether a token is let in, and the agent name it carries ("" for none).
  // With an agent identifier a token is either one agent's or, when the
  // options accept it, the shared token; otherwise only the shared token.
  std::pair<std::string, bool> CheckToken(std::string_view token) const;

  // The server's gate (httpserv::Gate) as far as admission goes: decides by
  // a request's head alone, answers what it refuses (a preflight, allowed or
  // not; a missing or wrong token; a missing client certificate), lets the
  // health path through without a token, and leaves a context with the
  // agent name for what it lets through, whose writer it leaves alone.
  // Cheap: it runs where the connection's requests are read, one after
  // another.
  bool Screen(httpserv::Request& r, httpserv::ResponseWriter& w) const;

  // The headers every answer carries for the request's Origin (Vary, and
  // CORS for an allowed one); false when the Origin is not allowed.
  bool AnswerHeaders(const httpserv::Request& r, httpserv::ResponseWriter& w) const;

  // The middleware: an admitted request's caller record and client identity
  // (Identify) and answer headers, with Screen run first where the server
  // has not run it. The returned handler uses this object, which must
  // outlive it.
  httpserv::Handler Wrap(httpserv::Handler next) const;

 private:
  // Completes a screened request's context on its own thread: the caller
  // record (with the token's fingerprint) and, where required, the client
  // certificate's identity; false, having answered 401, when that
  // certificate cannot be read.
  bool Identify(httpserv::Request& r, httpserv::ResponseWriter& w) const;
  std::pair<std::string, bool> AdmitIdentified(std::string_view token) const;

  const std::shared_ptr<auth::Validator> validator_;
  const AgentIdentifier identify_agent_;
  const bool accept_shared_token_;
  const bool require_client_cert_;
  const OriginPolicy origins_;
};

// The token of an Authorization header: after "Bearer " in any letter case,
// else the whole trimmed value.
std::string BearerFromAuthorization(std::string_view header);
Caller CallerFromRequest(const httpserv::Request& r);
// The admission context of a request (an empty one when admission put none).
const Context& ContextOf(const httpserv::Request& r);

}  // namespace mcp
