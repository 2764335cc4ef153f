#include "mcp/server.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"

namespace mcp {

namespace {

constexpr std::string_view kDefaultInstructions =
    "Quarvel host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource "
    "names/ids before get/start/stop/delete. Each tool description explains arguments, enums, and "
    "the recommended workflow.";

json::Value okResult() {
  json::Value v = json::Object();
  v["ok"] = true;
  return v;
}

// The text of a JSON value that must be a text (null leaves out unchanged).
base::Status readText(std::string_view raw, std::string& out) {
  auto v = json::Parse(raw);
  if (!v.ok()) return v.error();
  if (v->is_null()) return base::Status();
  if (!v->is_string()) return base::Error("not a string");
  out = v->get<std::string>();
  return base::Status();
}

// The members of a method's params; nullopt when there are none to read
// (params absent, or not an object).
std::optional<std::vector<json::RawMember>> paramMembers(std::string_view params) {
  if (params.empty()) return std::nullopt;
  auto members = json::ParseRawMembers(params);
  if (!members.ok()) return std::nullopt;
  return std::move(*members);
}

// Reads the text member key into out; false when it is present but not a text.
bool textMember(const std::vector<json::RawMember>& members, std::string_view key,
                std::string& out) {
  auto raw = json::RawField(members, key);
  return !raw || readText(*raw, out).ok();
}

json::Value toolText(std::string text, bool isError) {
  CallResult r;
  r.Content.push_back(ToolContent{"text", std::move(text)});
  r.IsError = isError;
  return r.ToJSON();
}

json::Value errorText(std::string_view msg) {
  json::Value v = json::Object();
  v["error"] = std::string(msg);
  return v;
}

}  // namespace

// ------------------------------------------------------------ record

bool protocolSupported(std::string_view v) {
  for (auto p : kProtocolVersions) {
    if (p == v) return true;
  }
  return false;
}

std::string negotiate(std::string_view requested) {
  return std::string(protocolSupported(requested) ? requested : kLatestProtocol);
}

std::string streamPath(std::string_view legacyPath) {
  if (legacyPath.size() >= 4 && legacyPath.substr(legacyPath.size() - 4) == "/sse") {
    std::string_view rest = legacyPath.substr(0, legacyPath.size() - 4);
    if (!rest.empty()) return std::string(rest);
  }
  return "/mcp";
}

std::string messagePath(std::string_view legacyPath) {
  if (legacyPath.size() >= 4 && legacyPath.substr(legacyPath.size() - 4) == "/sse") {
    legacyPath = legacyPath.substr(0, legacyPath.size() - 4);
  }
  return std::string(legacyPath) + "/message";
}

Server::Server(std::string addr, std::string path, std::shared_ptr<auth::Validator> validator,
               std::shared_ptr<Registry> tools)
    : Addr(std::move(addr)),
      Path(path.empty() ? "/mcp/sse" : std::move(path)),
      StreamPath(streamPath(Path)),
      Validator(std::move(validator)),
      Tools(tools ? std::move(tools) : NewRegistry()),
      ServerInfo{{"name", "quarvel-mcp"}, {"version", "0.1.0"}},
      stopReap_(std::make_shared<base::Signal>()) {}

std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                  std::shared_ptr<auth::Validator> validator,
                                  std::shared_ptr<Registry> tools) {
  return std::make_unique<Server>(std::move(addr), std::move(path), std::move(validator),
                                  std::move(tools));
}

Server::~Server() {
  Shutdown();
  std::lock_guard<std::mutex> lock(reaperMu_);
  if (reaper_.joinable()) reaper_.join();
}

std::string Server::effectiveStreamPath() const {
  return StreamPath.empty() ? streamPath(Path) : StreamPath;
}

bool Server::StreamEnabled() const { return effectiveStreamPath() != Path; }

std::string Server::ListenAddr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listenAddr_;
}

// ------------------------------------------------------------ JSON-RPC

base::Result<request> decodeRequest(std::string_view body) {
  auto members = json::ParseRawMembers(body);
  if (!members.ok()) return members.error();
  request req;
  if (auto raw = json::RawField(*members, "jsonrpc")) {
    if (auto st = readText(*raw, req.JSONRPC); !st.ok()) return st.error();
  }
  if (auto raw = json::RawField(*members, "method")) {
    if (auto st = readText(*raw, req.Method); !st.ok()) return st.error();
  }
  if (auto raw = json::RawField(*members, "id")) req.ID = std::string(*raw);
  if (auto raw = json::RawField(*members, "params")) req.Params = std::string(*raw);
  return req;
}

base::Result<std::string> encodeResponse(const response& r) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!r.ID.empty()) {
    out += ",\"id\":";
    out += json::CompactRaw(r.ID);
  }
  if (r.Result) {
    auto enc = json::Encode(*r.Result);
    if (!enc.ok()) return enc.error();
    out += ",\"result\":";
    out += *enc;
  }
  if (r.Error) {
    json::Value e = json::Object();
    e["code"] = r.Error->Code;
    e["message"] = r.Error->Message;
    out += ",\"error\":";
    out += json::Write(e);
  }
  out += "}";
  return out;
}

response errorResponse(std::string id, int64_t code, std::string message) {
  response r;
  r.ID = std::move(id);
  r.Error = rpcError{code, std::move(message)};
  return r;
}

void writeRPC(httpserv::ResponseWriter& w, const response& r) {
  w.header().Set("Content-Type", "application/json");
  auto enc = encodeResponse(r);
  if (!enc.ok()) return;
  *enc += "\n";
  w.Write(*enc);
}

response Server::dispatch(const Context& ctx, const request& req, std::string_view proto) {
  response resp;
  resp.ID = req.ID;
  const std::string& m = req.Method;
  auto invalid = [&](std::string msg) {
    resp.Error = rpcError{-32602, std::move(msg)};
    return resp;
  };

  if (m == "ping") {
    resp.Result = okResult();
  } else if (m == "initialize") {
    std::string instructions(kDefaultInstructions);
    if (auto it = ServerInfo.find("instructions"); it != ServerInfo.end() && !it->second.empty()) {
      instructions = it->second;
    }
    json::Value caps = json::Object();
    if (Tools->HasPrompts()) caps["prompts"] = json::Object();
    if (Tools->HasResources()) caps["resources"] = json::Object();
    caps["tools"] = json::Object();
    json::Value result = json::Object();
    result["capabilities"] = std::move(caps);
    result["instructions"] = instructions;
    result["protocolVersion"] = std::string(proto);
    result["serverInfo"] = json::FromMap(ServerInfo);
    resp.Result = std::move(result);
  } else if (m == "initialized" || m == "notifications/initialized") {
    if (req.ID.empty() || req.ID == "null") return response{};
    resp.Result = okResult();
  } else if (m == "tools/list") {
    json::Value tools = json::Array();
    for (const auto& t : Tools->List()) tools.push_back(t.ToJSON());
    json::Value result = json::Object();
    result["tools"] = std::move(tools);
    resp.Result = std::move(result);
  } else if (m == "tools/call") {
    std::string name;
    std::string args;
    auto members = paramMembers(req.Params);
    if (!members || !textMember(*members, "name", name) || name.empty()) {
      return invalid("name required");
    }
    if (auto raw = json::RawField(*members, "arguments")) args = std::string(*raw);
    // A shut-down has begun: the trail is about to close, so no tool may
    // start (the call changes nothing and leaves no record).
    if (!toolCalls_.Enter()) {
      resp.Error = rpcError{-32000, "mcp: server is shutting down"};
      return resp;
    }
    struct Leave {
      base::Gate& gate;
      ~Leave() { gate.Leave(); }
    } leave{toolCalls_};
    const Peer* peer = ClientIdentity(ctx);
    if (!Tools->Has(name)) {
      auditCall(ctx, peer, name, args, "denied", "unknown tool");
      return invalid("Unknown tool: " + name);
    }
    auto value = Tools->CallContext(ctx, name, args);
    if (!value.ok()) {
      auditCall(ctx, peer, name, args, "failure", value.error().message());
      resp.Result = toolText(json::Write(errorText(value.error().message())), true);
      return resp;
    }
    auditCall(ctx, peer, name, args, "success", "");
    auto enc = json::Encode(*value);
    if (!enc.ok()) {
      resp.Result = toolText(
          json::Write(errorText("tool " + name + " returned a value that cannot be encoded: " +
                                enc.error().message())),
          true);
      return resp;
    }
    resp.Result = toolText(std::move(enc).value(), false);
  } else if (m == "resources/list") {
    json::Value list = json::Array();
    for (const auto& r : Tools->ListResources()) list.push_back(r.ToJSON());
    json::Value result = json::Object();
    result["resources"] = std::move(list);
    resp.Result = std::move(result);
  } else if (m == "resources/read") {
    std::string uri;
    auto members = paramMembers(req.Params);
    if (!members || !textMember(*members, "uri", uri) || uri.empty()) {
      return invalid("uri required");
    }
    auto res = Tools->ReadResource(uri);
    if (!res.ok()) return invalid(res.error().message());
    json::Value content = json::Object();
    content["mimeType"] = res->mimeType;
    content["text"] = res->text;
    content["uri"] = uri;
    json::Value result = json::Object();
    result["contents"] = json::Array();
    result["contents"].push_back(std::move(content));
    resp.Result = std::move(result);
  } else if (m == "prompts/list") {
    json::Value list = json::Array();
    for (const auto& p : Tools->ListPrompts()) list.push_back(p.ToJSON());
    json::Value result = json::Object();
    result["prompts"] = std::move(list);
    resp.Result = std::move(result);
  } else if (m == "prompts/get") {
    std::string name;
    std::optional<std::map<std::string, std::string>> args;
    auto members = paramMembers(req.Params);
    bool ok = members && textMember(*members, "name", name);
    if (auto raw = ok ? json::RawField(*members, "arguments") : std::nullopt) {
      auto v = json::Parse(*raw);
      ok = v.ok();
      if (ok) {
        json::Value holder = json::Object();
        holder["arguments"] = std::move(*v);
        ok = json::ReadField(holder, "arguments", args).ok();
      }
    }
    if (!ok || name.empty()) return invalid("name required");
    auto p = Tools->GetPrompt(name, args);
    if (!p.ok()) return invalid(p.error().message());
    json::Value content = json::Object();
    content["text"] = p->text;
    content["type"] = "text";
    json::Value msg = json::Object();
    msg["content"] = std::move(content);
    msg["role"] = "user";
    json::Value result = json::Object();
    result["description"] = p->description;
    result["messages"] = json::Array();
    result["messages"].push_back(std::move(msg));
    resp.Result = std::move(result);
  } else {
    resp.Error = rpcError{-32601, "unknown method: " + m};
  }
  return resp;
}

// ------------------------------------------------------------ sessions

bool EventQueue::TryPush(std::string msg) {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.size() >= kCapacity) return false;
  q_.push_back(std::move(msg));
  if (notify_) notify_();
  return true;
}

std::optional<std::string> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (q_.empty()) return std::nullopt;
  std::string m = std::move(q_.front());
  q_.pop_front();
  return m;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return q_.size();
}

void EventQueue::SetNotify(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = std::move(fn);
}

std::string newSessionID() {
  unsigned char b[24];
  crypto::RandomBytes(b, sizeof b);
  return "sess-" + crypto::Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

Duration Server::sessionTTL() const {
  return SessionTTL > Duration::zero() ? SessionTTL : Duration(std::chrono::minutes(30));
}

int64_t Server::maxSessions() const {
  if (MaxSessions > 0) return MaxSessions;
  if (MaxSessions == 0) return 256;
  return 0;
}

Duration Server::keepAlive() const {
  Duration k = KeepAlive > Duration::zero() ? KeepAlive : Duration(std::chrono::seconds(15));
  Duration l = sessionTTL() / 3;
  if (k > l) return std::max(l, Duration(std::chrono::seconds(1)));
  return k;
}

std::shared_ptr<session> Server::mintSession(std::string_view proto, bool legacy, int64_t cap) {
  auto s = std::make_shared<session>();
  s->id = newSessionID();
  s->proto = std::string(proto);
  s->legacy = legacy;
  s->lastSeen = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (cap > 0 && static_cast<int64_t>(sessions_.size()) >= cap) return nullptr;
  sessions_[s->id] = s;
  return s;
}

std::shared_ptr<session> Server::mintCapped(std::string_view proto, bool legacy,
                                            std::string_view what) {
  const int64_t cap = maxSessions();
  if (auto s = mintSession(proto, legacy, cap)) return s;
  reapSessions(Clock::now());
  if (auto s = mintSession(proto, legacy, cap)) return s;
  base::Logf("mcp: refusing %s, session cap %d reached", what, cap);
  return nullptr;
}

std::shared_ptr<session> Server::newSessionCapped(std::string_view proto) {
  return mintCapped(proto, false, "initialize");
}

std::shared_ptr<session> Server::newLegacySessionCapped() {
  return mintCapped(kLegacyProtocol, true, "legacy SSE stream");
}

std::shared_ptr<session> Server::lookupStreamSession(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->legacy) return nullptr;
  it->second->lastSeen = Clock::now();
  return it->second;
}

std::shared_ptr<session> Server::lookupLegacySession(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->legacy) return nullptr;
  it->second->lastSeen = Clock::now();
  return it->second;
}

void Server::touchSession(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second->lastSeen = Clock::now();
}

void Server::setLastSeenForTest(std::string_view id, Clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second->lastSeen = t;
}

size_t Server::sessionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_.size();
}

bool Server::dropSession(std::string_view id) {
  std::shared_ptr<session> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->done->Raise();
  return true;
}

std::pair<bool, bool> Server::dropStreamSession(std::string_view id) {
  std::shared_ptr<session> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {false, false};
    if (it->second->legacy) return {true, true};
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  removed->done->Raise();
  return {true, false};
}

int Server::reapSessions(Clock::time_point now) {
  const Duration ttl = sessionTTL();
  std::vector<std::shared_ptr<session>> removed;
  size_t live = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen > ttl) {
        removed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  for (auto& s : removed) s->done->Raise();
  if (!removed.empty()) {
    base::Logf("mcp: reaped %d idle session(s), %d live", removed.size(), live);
  }
  return static_cast<int>(removed.size());
}

void Server::startReaper() {
  std::shared_ptr<base::Signal> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop = stopReap_;
  }
  Duration tick = std::max(sessionTTL() / 4, Duration(std::chrono::seconds(1)));
  std::lock_guard<std::mutex> lock(reaperMu_);
  if (reaper_.joinable()) return;
  reaper_ = std::thread([this, stop, tick] {
    auto next = Clock::now() + tick;
    while (!stop->WaitUntil(next)) {
      reapSessions(Clock::now());
      next += tick;
    }
  });
}

}  // namespace mcp
