// A failed page load's error as the window reports it to the shell: the
// layer that raised it and that layer's own code. WebKitGTK passes most
// network failures up unchanged from GIO (an unknown host, a refused or
// dropped connection, a failed TLS handshake), so those domains are kept
// apart from WebKit's own.
#pragma once

namespace mo::shell {

enum class LoadErrorDomain {
  WebKitNetwork,  // WebKit's network errors (kLoadCancelledCode among them)
  Resolver,       // GIO's resolver: the host name did not resolve
  Io,             // GIO's I/O errors: refused, unreachable, reset, closed, cancelled, ...
  Tls,            // GIO's TLS errors: the handshake or the certificate failed
  Other,          // WebKit's policy, plug-in and download errors, anything else
};

struct LoadError {
  LoadErrorDomain domain = LoadErrorDomain::Other;
  int code = 0;
  // The load failed before any of the page came (nothing was put on screen).
  bool before_commit = true;
  // Another load was asked for (by the program, the user or the page) after
  // this one started: a cancellation is then that load's doing.
  bool newer_load_asked = false;
};

// WebKit's network error for a load that was cancelled (the user went
// elsewhere, a newer navigation replaced it).
inline constexpr int kLoadCancelledCode = 302;

}  // namespace mo::shell
