// The live view's web server: the page and its assets (embedded in the
// binary), one stream of frames per open page (Server-Sent Events), and the
// page's requests (view settings, card set-up, recording).
#pragma once

#include "scope/server/scope_session.h"

#include <memory>
#include <string>

namespace oxatool::scope {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 8640; // 0: any free port
  // Required in every request's query (?token=...) when not empty: --listen.
  std::string token;
  // Loopback only: requests must name this machine in their Host header (a
  // page of another site cannot reach the tool by a name of its own).
  bool loopback = true;
};

class ScopeServer {
public:
  ScopeServer(ScopeSession& session, ServerOptions options);
  ~ScopeServer();
  ScopeServer(const ScopeServer&) = delete;
  ScopeServer& operator=(const ScopeServer&) = delete;

  // Binds; returns the port, or -1 (the address is taken or not ours).
  int bind();
  // Serves until stop(); call on a thread of its own.
  void serve();
  // Ends every stream and the server.
  void stop();
  // Pages that have a stream open now.
  int pages() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A random token of 32 hexadecimal digits.
std::string random_token();

} // namespace oxatool::scope
